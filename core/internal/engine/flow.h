#pragma once
// The connect flow: one request to connect becomes one background task that makes the first attempt,
// then watches the connection and reconnects it until it is stopped or gives up; and the teardown that
// ends a connection at whatever stage it has reached.
//
// Locks: flowMu_ guards the flow record and is taken alone. Everything else the flow touches locks
// itself (the publisher, the kill-switch policy, the last-session store, the country list, the
// drivers); the engine's operation lock is held by the callers of start, stop, disconnect, teardown
// and release, never on the flow's own task.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/backend.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/tasks.h"
#include "engine/countries.h"
#include "engine/driver.h"
#include "engine/killswitch.h"
#include "engine/lastsession.h"
#include "engine/modes.h"
#include "engine/publisher.h"
#include "engine/state.h"
#include "engine/timing.h"
#include "keys/keys.h"
#include "settings/settings.h"
#include "net/ip.h"
#include "tunnel/tunnel.h"

namespace tormel::engine {

// The gateway's public key: padded standard base64 of exactly 32 bytes.
Result<tunnel::Key> decodeKey(std::string_view text);

// The route of a connection: the public address's city, the gateway's city, the exit's city.
std::vector<std::string> buildRoute(const Ref<PublicIP>& publicIp, const GatewayInfo& gw, const backend::Exit& exit);

// Delay before reconnect attempt n (from 1): BackoffBase doubled n-1 times, at most BackoffMax.
Duration backoffDelay(const Timing& t, int64_t attempt);

class ConnectFlow {
 public:
  struct Parts {
    std::shared_ptr<backend::ConnectionService> service;
    std::shared_ptr<settings::Store> settings;  // the tunnel's preferences; the recent countries
    std::shared_ptr<const keys::Identity> identity;
    Timing timing;
    std::shared_ptr<Clock> clock;
    Publisher& pub;
    KillSwitchPolicy& killSwitch;
    LastSessionStore& last;
    Countries& countries;
    const Modes& modes;
    TaskGroup& tasks;  // the flow and receipt signing run here
    Context bg;        // background work ends with it
    // The local sign-out, run on the flow's own task when the service no longer knows the sign-in.
    std::function<void()> signOut;
  };
  explicit ConnectFlow(Parts p);
  ConnectFlow(const ConnectFlow&) = delete;
  ConnectFlow& operator=(const ConnectFlow&) = delete;

  // Replaces whatever ran with a new flow for country in mode (driver: the mode's, present), for
  // deviceID. before: the state when the request was accepted. Returns once the state shows the new
  // flow's "preparing".
  void start(const std::string& country, const std::string& mode, Driver* driver, const std::string& deviceID,
             const State& before);
  // Cancels the running flow and waits for its end; on the flow's own task it cancels without waiting.
  void stop();
  // Stops the flow, ends the connection (every tunnel down, the service session ended, every mode
  // released), opens the kill switch and shows the disconnected state.
  void disconnect(const Context& ctx);
  // Every tunnel down and the service session ended; then what every mode other than `keep` holds
  // released. Returns the first release error. The state still names the session: the caller's next
  // state shows the end.
  Status teardown(const Context& ctx, const Driver* keep = nullptr);
  // Every tunnel down and what every mode holds released, the service not told (sign-out, shut-down);
  // failures are logged.
  void release();

  // What the running connection needs of the kill switch, when its mode is guarded by it.
  std::optional<KillSwitchTarget> killSwitchTarget();
  // Whether a flow is recorded (one that ended by itself stays recorded until stopped).
  bool recorded();

 private:
  enum Outcome { outcomeConnected = 0, outcomeBlocked, outcomeProvisionFailed, outcomeFailed, outcomeCancelled };
  struct Attempt {
    Outcome outcome;
    Error err;  // only with outcomeFailed
  };
  struct Provisioned {
    bool ready;
    Attempt attempt;
  };
  struct Built {
    tunnel::Config config;
    net::IPAddr endpoint;
  };
  // What one flow needs throughout: taken when it starts, so a sign-in meanwhile cannot mix sessions.
  struct FlowArgs {
    std::string country;
    std::string mode;
    std::string deviceID;
    Driver* driver;
  };
  // The running flow, stopped by cancelling it and waiting for its end.
  struct FlowDone {
    Context ended = Context::background();  // ends when the flow task has returned
    Canceler close;
  };
  struct FlowCtl {
    Canceler cancel;
    std::shared_ptr<FlowDone> done;
  };

  void update(const std::function<void(State&)>& fn) { pub_.update(fn); }
  template <class T>
  void emit(std::string name, const T& data) {
    pub_.emit(std::move(name), data);
  }
  static void resetConnection(State& s);

  // The first attempt (connect.cpp).
  void run(const Context& ctx, const FlowArgs& f);
  Attempt establish(const Context& ctx, const FlowArgs& f, bool first);
  Provisioned awaitProvisioning(const Context& ctx, backend::Connection& conn, const CountryInfo& country);
  Attempt block(const Context& ctx, const FlowArgs& f, const std::string& reason, const backend::Connection& conn);
  Result<Built> buildConfig(const backend::Connection& conn);
  // Publishes a failed first attempt (not named fail: a member fail would hide tormel::fail here).
  void failAttempt(const Error& err);

  // Watching the connection (monitor.cpp).
  void monitor(const Context& ctx, const FlowArgs& f);
  bool reconnect(const Context& ctx, const FlowArgs& f);
  void checkSwitch(const Context& ctx);
  void signReceipt(const Context& ctx, const std::string& sessionID);
  void startReceiptSigning(const std::string& sessionID);

  // Ending (disconnect.cpp).
  // Every tunnel down and the session sid ended at the service (none: nothing to end).
  void endSession(const std::string& sid);
  // The same for the state's session, which the state then no longer names (a reconnect).
  void teardownSession();
  // A context for one clean-up call to the service: 5 s, not ended by any caller.
  std::pair<Context, Canceler> cleanupContext();

  const std::shared_ptr<backend::ConnectionService> service_;
  const std::shared_ptr<settings::Store> settings_;
  const std::shared_ptr<const keys::Identity> identity_;
  const Timing timing_;
  const std::shared_ptr<Clock> clock_;
  Publisher& pub_;
  KillSwitchPolicy& ks_;
  LastSessionStore& last_;
  Countries& countries_;
  const Modes& modes_;
  TaskGroup& tasks_;
  const Context bg_;
  const std::function<void()> signOut_;

  std::mutex flowMu_;  // guards flow_ (taken alone)
  std::optional<FlowCtl> flow_;
};

}  // namespace tormel::engine
