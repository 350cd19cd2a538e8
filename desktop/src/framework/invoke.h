#pragma once
// One call of the page to its host, free of any toolkit type so that commands can be tested alone.
#include <memory>
#include <string>

#include "base/json.h"

namespace tormel::desktop::fw {

// Where an answer goes; the window's host hands it to the page on the main loop.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // ok: payload is the result as JSON text; otherwise the error string.
  virtual void deliver(bool ok, std::string payload) = 0;
};

// The answer of one call, given at most once from any thread; copies share it. When the last copy
// goes without an answer, the call is refused, so the page never waits forever.
class Reply {
 public:
  explicit Reply(std::shared_ptr<ReplySink> sink);
  void resolve(std::string json) const;
  void reject(std::string error) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What a command may ask of the running application.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Ends the event loop; the process then exits with this status.
  virtual void exit(int code) = 0;
};

struct Invoke {
  std::string cmd;
  json::Value args;
  std::string window;  // label of the calling window
  Reply reply;
  AppHandle* app = nullptr;
};

}  // namespace tormel::desktop::fw
