#pragma once
// Places for the connections that have not yet sent an authorised request, and who gives way when a
// newcomer finds them all taken. A local client sends its request within moments of connecting, so
// connections that hold a place without sending one must cost that client nothing: a newcomer always
// takes a place, and when they are all taken one gives way:
//  - one that was answered and is closing, first;
//  - else the oldest that the server has read without finding a whole request, whatever bytes it sent.
//    One whose bytes have arrived but are not yet read never gives way (they may be the request), nor
//    one being read or answered; when no other can go, the newcomer is placed beyond the limit, and
//    the next connection to wait brings the places back to it.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

namespace tormel::server {

class UntrustedPlaces {
 public:
  using Id = const void*;

  explicit UntrustedPlaces(size_t places) : places_(places) {}  // 0: no limit

  // Whether bytes of a connection that waits to read have arrived.
  using Unread = std::function<bool(Id)>;

  // A newcomer takes a place, busy until it waits to read. The connection that gave way is returned, to
  // be closed.
  std::optional<Id> arrive(Id id, const Unread& unread);
  // It has read all it sent without a whole request and waits for more: it may give way. Beyond the
  // limit, one gives way now (it may be this one).
  std::optional<Id> waiting(Id id, const Unread& unread);
  // It reads what arrived. False when it gave way already (or held no place).
  bool reading(Id id);
  // It was answered and is closing: it gives way first.
  void done(Id id);
  // It proved itself or went. False when it held no place.
  bool leave(Id id);

  size_t size() const { return where_.size(); }

 private:
  enum class State { Busy, Waiting, Done };
  struct Place {
    uint64_t arrived;
    State state;
  };
  void set(Id id, Place& p, State to);
  // The one that gives way, out of its place; nothing when none may.
  std::optional<Id> giveWay(const Unread& unread);

  const size_t places_;
  uint64_t arrivals_ = 0;
  std::unordered_map<Id, Place> where_;
  // The connections that may give way, oldest first.
  std::map<uint64_t, Id> waiting_, done_;
};

}  // namespace tormel::server
