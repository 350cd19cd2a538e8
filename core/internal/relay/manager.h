#pragma once
// The relay controller: keeps the user's sharing choice (on or off, daily cap, pause), looks at the
// active network, reports to the service at every step with a heartbeat carrying the traffic counted
// by the transport, and follows the service's answer.
//
// Lock: mu_ guards the fields below it and is never held across a service call, a probe, a transport
// call or a callback. onChange runs outside it, in the task whose call changed serving.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "backend/backend.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/timefmt.h"
#include "relay/probe.h"
#include "relay/transport.h"
#include "relay/wakeup.h"

namespace tormel::relay {

// action "serve" or "pause"; reason, with "pause": "paused" (the user's pause has not ended), "network"
// (neither Wi-Fi nor Ethernet), "cap" (today's volume reached the cap), "backend" (the service did not
// answer "serve") or "offline" (the heartbeat failed).
struct Decision {
  std::string action;
  std::string reason;
  bool operator==(const Decision&) const = default;
};

// The local decision. A zero pausedUntil means not paused; capGb 0 or less means no cap.
Decision Decide(const Network& network, SysTime pausedUntil, double todayGb, double capGb, SysTime now);

// The heartbeat's network word: "wifi" and "ethernet" as they are, any other kind "cellular".
std::string networkForBackend(const std::string& kind);

struct ManagerSnapshot {
  bool enabled = false;
  bool serving = false;
  double capGb = 0;
  Network network{};
  int64_t pausedUntil = 0;  // ms since the epoch while the pause lasts; else 0
  std::string reason{};
  backend::RelayStatus last{};
};

class Manager {
 public:
  // Set these right after creation, before run() starts or any other call is made.
  std::function<void()> onChange;                     // serving or its reason changed
  std::function<std::string(const Context&)> locate;  // the country code for heartbeats
  std::shared_ptr<Clock> clock = systemClock();

  Manager(std::shared_ptr<backend::RelayService> be, std::shared_ptr<Prober> probe, std::shared_ptr<Transport> tr,
          std::chrono::milliseconds interval);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Disabling also forgets the pause and stops serving at once.
  void configure(bool enabled, const std::string& deviceID, double capGb);
  void pause(std::chrono::milliseconds d);
  void resume();
  // Wakes the loop early; kicks while one is waiting are merged into it.
  void kick();
  // Probes the network, then copies the fields.
  ManagerSnapshot snapshot();
  // One step; run() is its only caller in the core.
  void tick(const Context& ctx);
  // Steps at every interval and every kick until ctx ends, then stops the transport. No step at start.
  void run(const Context& ctx);

 private:
  // requireEnabled: leave things as they are when sharing was switched off meanwhile.
  void setServing(bool serving, const std::string& reason, bool requireEnabled = false);

  const std::shared_ptr<backend::RelayService> be_;
  const std::shared_ptr<Prober> probe_;
  const std::shared_ptr<Transport> tr_;
  const std::chrono::milliseconds interval_;
  Wakeup kick_;

  // Orders whole serving changes (state then transport) so the transport ends in the last state set.
  std::mutex serveMu_;

  std::mutex mu_;
  bool enabled_ = false;
  double capGb_ = 0;
  std::string deviceID_;
  SysTime pausedUntil_{};
  bool serving_ = false;
  std::string reason_;
  backend::RelayStatus last_{};
  uint64_t lastUp_ = 0;
  uint64_t lastDown_ = 0;
};

std::unique_ptr<Manager> NewManager(std::shared_ptr<backend::RelayService> be, std::shared_ptr<Prober> probe,
                                    std::shared_ptr<Transport> tr, std::chrono::milliseconds interval);

}  // namespace tormel::relay
