/*
 * Two maps mirror each other: line_ orders ids by a rising join number and where_ finds that
 * number, so the oldest is line_'s first entry.
 */
#include "server/held.h"

namespace tormel::server {

std::optional<HeldLine::Id> HeldLine::join(Id id) {
  leave(id);
  where_.emplace(id, joined_);
  line_.emplace(joined_++, id);
  if (limit_ == 0 || line_.size() <= limit_) return std::nullopt;
  Id oldest = line_.begin()->second;
  leave(oldest);
  return oldest;
}

void HeldLine::leave(Id id) {
  auto it = where_.find(id);
  if (it == where_.end()) return;
  line_.erase(it->second);
  where_.erase(it);
}

}  // namespace tormel::server
