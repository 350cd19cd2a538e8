#pragma once
// Places for the connections that have not yet sent an authorised request, and who gives way when a
// newcomer finds them all taken. A local client sends its request within milliseconds of connecting, so
// a flood of connections that never speak must neither take its place nor keep the listener waiting:
//  - one that was answered and is closing gives way first;
//  - while the places may still be held by clients about to speak (a burst that connected before
//    sending), a newcomer waits;
//  - once silence clogs the places (for the silent grace, a connection has sent nothing and no place
//    has freed; or newcomers are on trial already), a newcomer whose first bytes are in takes the place
//    of the one silent longest, and one that has sent nothing goes on trial: half as many trial places
//    again, the oldest pushed out when they are all taken. Its first bytes earn one on trial a place
//    the same way;
//  - a connection that is sending keeps its place for its grace from its first bytes.
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/clock.h"

namespace tormel::server {

class UntrustedPlaces {
 public:
  using Id = const void*;

  struct Limits {
    size_t places;                          // 0: no limit; half as many again on trial
    std::chrono::milliseconds grace;        // a sending connection keeps its place that long
    std::chrono::milliseconds silentGrace;  // after that long, silence clogs a place
  };
  UntrustedPlaces(Limits limits, std::shared_ptr<const Clock> clock);

  struct Outcome {
    std::optional<Id> out;  // gave way to the newcomer: to be closed
    std::optional<SteadyClock::time_point> retryAt;  // set: no room yet; ask again then, or when a place frees
  };
  // A newcomer takes a place or a trial place; `spoke` when its first bytes are in.
  Outcome arrive(Id id, bool spoke);
  // Its first bytes arrived; one on trial takes a place, and the connection that gave way is returned.
  std::optional<Id> spoke(Id id);
  // It was answered and is closing: it gives way first.
  void done(Id id);
  // It proved itself or went. False when it held no place.
  bool leave(Id id);

  size_t size() const { return where_.size(); }

 private:
  struct Place {
    Id id;
    SteadyClock::time_point since;
  };
  using Line = std::list<Place>;  // oldest first
  struct Where {
    Line* line;
    Line::iterator at;
  };
  bool full() const;
  bool clogged(SteadyClock::time_point now) const;
  // The place of a connection that was answered, else of the one silent longest.
  std::optional<Id> giveWay();
  Id pop(Line& line);
  void put(Id id, Line& to);  // at the back of a line, from now
  void move(Id id, Line& to);

  const Limits limits_;
  const std::shared_ptr<const Clock> clock_;
  Line done_, silent_, sending_, trial_;
  SteadyClock::time_point freed_;  // when a place last freed without being given away
  std::unordered_map<Id, Where> where_;
};

}  // namespace tormel::server
