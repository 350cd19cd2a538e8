/*
 * Keeps a bounded set of connections, each with an arrival number and a state, and picks which one
 * to evict when room is short. Every change of state goes through set, which keeps where_ in step
 * with the two ordered lines that giveWay searches. The caller closes whichever id is handed back.
 */
#include "server/untrusted.h"

namespace tormel::server {

std::optional<UntrustedPlaces::Id> UntrustedPlaces::arrive(Id id, const Unread& unread) {
  std::optional<Id> out;
  if (places_ != 0 && where_.size() >= places_) out = giveWay(unread);
  // This assignment bypasses set, so id must not already hold a place.
  where_[id] = {arrivals_++, State::Busy};
  return out;
}

std::optional<UntrustedPlaces::Id> UntrustedPlaces::waiting(Id id, const Unread& unread) {
  auto it = where_.find(id);
  if (it == where_.end() || it->second.state != State::Busy) return std::nullopt;
  set(id, it->second, State::Waiting);
  if (places_ != 0 && where_.size() > places_) return giveWay(unread);
  return std::nullopt;
}

std::optional<UntrustedPlaces::Id> UntrustedPlaces::giveWay(const Unread& unread) {
  std::optional<Id> out;
  if (!done_.empty()) {
    // Keys are arrival numbers, so begin() is the oldest.
    out = done_.begin()->second;
  } else {
    for (const auto& [arrived, w] : waiting_) {
      if (unread(w)) continue;
      out = w;
      break;
    }
  }
  if (out) leave(*out);
  return out;
}

bool UntrustedPlaces::reading(Id id) {
  auto it = where_.find(id);
  if (it == where_.end()) return false;
  if (it->second.state == State::Waiting) set(id, it->second, State::Busy);
  return true;
}

void UntrustedPlaces::done(Id id) {
  if (auto it = where_.find(id); it != where_.end()) set(id, it->second, State::Done);
}

bool UntrustedPlaces::leave(Id id) {
  auto it = where_.find(id);
  if (it == where_.end()) return false;
  set(id, it->second, State::Busy);
  // Moving to Busy first takes the id out of its line; otherwise giveWay could later pick an
  // erased connection.
  where_.erase(it);
  return true;
}

void UntrustedPlaces::set(Id id, Place& p, State to) {
  auto lineOf = [&](State s) -> std::map<uint64_t, Id>* {
    if (s == State::Waiting) return &waiting_;
    if (s == State::Done) return &done_;
    return nullptr;
  };
  if (auto* from = lineOf(p.state)) from->erase(p.arrived);
  p.state = to;
  if (auto* line = lineOf(to)) line->emplace(p.arrived, id);
}

}  // namespace tormel::server
