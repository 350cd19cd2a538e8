#pragma once
// The device's logger: errors only, each line behind a fixed prefix.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tormel::wireguard {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Without a sink, lines go to standard error.
  explicit Logger(std::string prefix, Sink sink = {});
  static std::shared_ptr<Logger> errorLevel(std::string prefix, Sink sink = {});
  void error(std::string_view text) const;

 private:
  std::string prefix_;
  Sink sink_;
};

}  // namespace tormel::wireguard
