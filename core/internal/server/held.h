#pragma once
// What connections that showed the token may keep open, of one kind: event streams, or the others,
// kept alive between requests. On macOS every standard user may read the token, so together they must
// stay well under the process's descriptor limit. Past the line's limit the oldest gives
// way: a newcomer is always served, and a client that wants to hold more must keep coming back, while
// the desktop program's own stream, when it is the one to go, is opened again by the window.
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

namespace tormel::server {

class HeldLine {
 public:
  using Id = const void*;

  explicit HeldLine(size_t limit) : limit_(limit) {}  // 0: no limit

  // It joins the line at its end; the one that gave way, when the line was past its limit.
  std::optional<Id> join(Id id);
  // It left the line (it is busy again, or gone); nothing when it was not in it.
  void leave(Id id);

  size_t size() const { return where_.size(); }

 private:
  const size_t limit_;
  uint64_t joined_ = 0;
  std::map<uint64_t, Id> line_;  // oldest first
  std::unordered_map<Id, uint64_t> where_;
};

}  // namespace tormel::server
