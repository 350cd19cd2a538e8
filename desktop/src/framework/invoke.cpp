/*
 * Keeps the state that all copies of a Reply share, so that one call gets one answer.
 */
#include "framework/invoke.h"

#include <atomic>

namespace tormel::desktop::fw {

struct Reply::State {
  std::shared_ptr<ReplySink> sink;
  std::atomic<bool> answered{false};

  void answer(bool ok, std::string payload) {
    // exchange returns the previous value, so when two threads answer together only the first
    // delivers and the other payload is dropped.
    if (!answered.exchange(true) && sink) sink->deliver(ok, std::move(payload));
  }
  ~State() { answer(false, "no answer"); }
};

Reply::Reply(std::shared_ptr<ReplySink> sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::resolve(std::string json) const { state_->answer(true, std::move(json)); }
void Reply::reject(std::string error) const { state_->answer(false, std::move(error)); }
bool Reply::answered() const { return state_->answered; }

}  // namespace tormel::desktop::fw
