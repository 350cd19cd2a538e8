/*
 * Puts a fixed prefix before each error text and passes the line to the sink, or to standard error
 * when there is none.
 */
#include "wireguard/logger.h"

#include <cstdio>
#include <mutex>

namespace tormel::wireguard {

Logger::Logger(std::string prefix, Sink sink) : prefix_(std::move(prefix)), sink_(std::move(sink)) {}

std::shared_ptr<Logger> Logger::errorLevel(std::string prefix, Sink sink) {
  return std::make_shared<Logger>(std::move(prefix), std::move(sink));
}

void Logger::error(std::string_view text) const {
  std::string line = prefix_;
  line += text;
  if (sink_) {
    sink_(line);
    return;
  }
  // Static, so all loggers of the process share it.
  static std::mutex mu;
  std::lock_guard lk(mu);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tormel::wireguard
