#include "server/untrusted.h"

#include <algorithm>

namespace tormel::server {

UntrustedPlaces::UntrustedPlaces(Limits limits, std::shared_ptr<const Clock> clock)
    : limits_(limits), clock_(std::move(clock)) {}

UntrustedPlaces::Outcome UntrustedPlaces::arrive(Id id, bool spoke) {
  Line& line = spoke ? sending_ : silent_;
  auto now = clock_->now();
  auto take = [&](std::optional<Id> out) {
    put(id, line);
    return Outcome{.out = out};
  };
  if (!full()) return take(std::nullopt);
  if (!done_.empty()) return take(pop(done_));
  if (clogged(now)) {
    if (!spoke) {
      std::optional<Id> out;
      if (trial_.size() >= std::max<size_t>(limits_.places / 2, 1)) out = pop(trial_);
      put(id, trial_);
      return {.out = out};
    }
    if (!silent_.empty()) return take(pop(silent_));
  }
  if (!sending_.empty() && now >= sending_.front().since + limits_.grace) return take(pop(sending_));
  // Wait for a place to free, for silence to clog the places or for a sending one's grace to end.
  auto until = SteadyClock::time_point::max();
  if (!sending_.empty()) until = sending_.front().since + limits_.grace;
  if (!silent_.empty()) until = std::min(until, std::max(silent_.front().since, freed_) + limits_.silentGrace);
  return {.retryAt = until};
}

std::optional<UntrustedPlaces::Id> UntrustedPlaces::spoke(Id id) {
  auto it = where_.find(id);
  if (it == where_.end()) return std::nullopt;
  Line* line = it->second.line;
  if (line == &silent_) move(id, sending_);
  if (line != &trial_) return std::nullopt;
  // Off trial. With every place held by a connection that is sending, it takes one more for its grace.
  std::optional<Id> out;
  if (full()) out = giveWay();
  move(id, sending_);
  return out;
}

void UntrustedPlaces::done(Id id) {
  if (where_.contains(id)) move(id, done_);
}

bool UntrustedPlaces::leave(Id id) {
  auto it = where_.find(id);
  if (it == where_.end()) return false;
  if (it->second.line != &trial_) freed_ = clock_->now();
  it->second.line->erase(it->second.at);
  where_.erase(it);
  return true;
}

bool UntrustedPlaces::clogged(SteadyClock::time_point now) const {
  if (!trial_.empty()) return true;
  return !silent_.empty() && now >= std::max(silent_.front().since, freed_) + limits_.silentGrace;
}

bool UntrustedPlaces::full() const {
  return limits_.places != 0 && done_.size() + silent_.size() + sending_.size() >= limits_.places;
}

std::optional<UntrustedPlaces::Id> UntrustedPlaces::giveWay() {
  if (!done_.empty()) return pop(done_);
  if (!silent_.empty()) return pop(silent_);
  return std::nullopt;
}

UntrustedPlaces::Id UntrustedPlaces::pop(Line& line) {
  Id id = line.front().id;
  line.pop_front();
  where_.erase(id);
  return id;
}

void UntrustedPlaces::put(Id id, Line& to) {
  to.push_back({id, clock_->now()});
  where_[id] = {&to, std::prev(to.end())};
}

void UntrustedPlaces::move(Id id, Line& to) {
  auto& w = where_.at(id);
  w.line->erase(w.at);
  to.push_back({id, clock_->now()});
  w = {&to, std::prev(to.end())};
}

}  // namespace tormel::server
