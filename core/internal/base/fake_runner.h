#pragma once
// A recording runner for tests: every command is recorded; answers come from a handler, which may
// also be given the run's context (to stand for a tool that hangs until it is stopped).
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/runner.h"

namespace tormel {

class FakeRunner final : public Runner {
 public:
  using Handler = std::function<RunResult(const Command&)>;
  using ContextHandler = std::function<RunResult(const Context&, const Command&)>;

  explicit FakeRunner(Handler h = {}) : handler_(std::move(h)) {}
  void setHandler(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }

  void setHandler(ContextHandler h) {
    std::lock_guard lk(mu_);
    ctxHandler_ = std::move(h);
  }

  RunResult run(const Context& ctx, const Command& cmd) override {
    Handler h;
    ContextHandler ch;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(cmd);
      h = handler_;
      ch = ctxHandler_;
    }
    if (ch) return ch(ctx, cmd);
    return h ? h(cmd) : RunResult{};
  }

  std::vector<Command> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The recorded commands as "name arg1 arg2" lines.
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(commandLine(c));
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  Handler handler_;
  ContextHandler ctxHandler_;
  std::vector<Command> calls_;
};

}  // namespace tormel
