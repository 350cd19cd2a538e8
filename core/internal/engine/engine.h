#pragma once
// The core's state machine and the one façade the local API calls. It holds no mode's details and no
// lock of its own over the state; its parts each have one job:
//   Publisher         the state and its events, handed to subscribers in the order of the changes;
//   KillSwitchPolicy  what the kill switch lets through, and its numbered arm/disarm decisions;
//   LastSessionStore  the last session and its verification record, on disk across restarts;
//   Driver            one per mode ("vpn", and "proxy" when the proxy tunnel and the system proxy
//                     manager are both present): up, down, release, figures, what it needs of the kill switch.
//
// Lock order, outermost first; a thread holding one of these takes only locks further down:
//   0. signMu_          one sign-in or sign-out at a time, for its whole length (service calls included:
//                       each has its deadline);
//   1. opMu_            one connect, cancel, disconnect, sign-in or sign-out at a time, and shut-down
//                       (never taken on the connect flow's own task: holders wait for the flow to end);
//   2. the kill-switch policy's lock (a decision and the state change that goes with it);
//   3. the last-session store's file lock, then its memory lock;
//   4. the publisher's lock (the state and the subscriber set).
// flowMu_ (the flow record) and the country cache's lock are taken alone, never with another lock.
// Component locks (drivers, tunnels, kill switch, settings and session stores, relay controller) come
// last of all: they are never held while calling into the engine. Nothing holding 4 waits: it reads what the
// components keep in memory (kill switch armed, preferences) and hands events to queues that never
// block. No lock but 1 and 2 is held across an external command, and every command has a deadline.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "base/tasks.h"
#include "engine/driver.h"
#include "engine/killswitch.h"
#include "engine/lastsession.h"
#include "engine/publisher.h"
#include "engine/state.h"
#include "engine/verification.h"
#include "keys/keys.h"
#include "relay/manager.h"
#include "relay/probe.h"
#include "relay/transport.h"
#include "settings/settings.h"
#include "sysproxy/sysproxy.h"
#include "tunnel/tunnel.h"

namespace tormel::engine {

using Duration = std::chrono::milliseconds;

// The engine's nine periods.
struct Timing {
  Duration provisionPoll{0};
  Duration monitor{0};
  Duration switchCheck{0};
  Duration stale{0};
  Duration backoffBase{0};
  Duration backoffMax{0};
  Duration receiptRetry{0};
  Duration countriesTTL{0};
  Duration relayTick{0};
  bool operator==(const Timing&) const = default;
};

Timing DefaultTiming();

// ---- connect flow and kill switch: helpers of the package ----

// An error carrying a code for the state's error record (proxy mode's failures).
struct CodedError : ErrorPayload {
  std::string code;
};
Error codedError(std::string code, const Error& err);

// The gateway's public key: padded standard base64 of exactly 32 bytes.
Result<tunnel::Key> decodeKey(std::string_view text);

// The route of a connection: the public address's city, the gateway's city, the exit's city.
std::vector<std::string> buildRoute(const Ref<PublicIP>& publicIp, const GatewayInfo& gw, const backend::Exit& exit);

// Delay before reconnect attempt n (from 1): BackoffBase doubled n-1 times, at most BackoffMax.
Duration backoffDelay(const Timing& t, int64_t attempt);

// ---- end of connect flow and kill switch helpers ----

// Named simulations of the simulated environment.
class Simulator {
 public:
  virtual ~Simulator() = default;
  virtual Status simulate(const std::string& kind) = 0;
};

struct Options {
  std::shared_ptr<tormel::backend::Backend> backend;
  std::shared_ptr<tunnel::Tunnel> tunnel;
  std::shared_ptr<tunnel::KillSwitch> killSwitch;
  std::shared_ptr<tunnel::ProxyTunnel> proxyTunnel;  // may be absent
  std::shared_ptr<net::Loops> loops;                 // the local proxy's; none: a group of its own
  std::shared_ptr<sysproxy::Manager> sysProxy;       // may be absent
  std::shared_ptr<const keys::Identity> identity;
  std::shared_ptr<settings::Store> settings;
  std::shared_ptr<settings::Session> session;
  std::shared_ptr<relay::Transport> transport;
  std::shared_ptr<relay::Prober> prober;
  std::shared_ptr<Simulator> sim;  // simulated mode only
  bool mock = false;
  std::string dir;                 // the data folder's path (simulated exports go under it)
  std::optional<DataDir> dataDir;  // the data folder, held open; none: nothing is kept on disk
  engine::Timing timing;
  std::optional<PublicIP> publicIP;
  std::string siteURL;
  std::shared_ptr<Clock> clock;  // none: the machine's
};

// ---- sign-in, account and countries (signin.cpp, countries.cpp) ----

// The body of GET /account.
struct Account {
  backend::User user;
  std::vector<backend::Device> devices;
  std::vector<backend::Plan> plans;
};
inline constexpr auto wireFields(json::Of<Account>) {
  return std::tuple{json::field("user", &Account::user), json::field("devices", &Account::devices),
                    json::field("plans", &Account::plans)};
}

// The engine's own refusals: an APIError whose message repeats the code.
Error apiErr(int status, const std::string& code);

// The service's country record as the interface shows it.
CountryInfo toCountry(const backend::Country& c);

using CountryList = std::shared_ptr<const std::vector<backend::Country>>;

// ---- end of sign-in, account and countries ----

// ---- relay (relay.cpp) ----

// Body of GET /relay, PUT /relay and POST /relay/pause, and data of the "relay" event.
struct RelayView {
  bool enabled = false;
  bool serving = false;
  double capGb = 0;
  double todayGb = 0;
  int64_t peers = 0;
  int64_t signedToday = 0;
  int64_t credits = 0;
  int64_t creditsToday = 0;
  std::string networkKind;
  std::string networkName;
  int64_t pausedUntil = 0;  // ms since the epoch; 0 when not paused
  std::string reason;
  bool operator==(const RelayView&) const = default;
};
inline constexpr auto wireFields(json::Of<RelayView>) {
  return std::tuple{json::field("enabled", &RelayView::enabled), json::field("serving", &RelayView::serving),
                    json::field("capGb", &RelayView::capGb), json::field("todayGb", &RelayView::todayGb),
                    json::field("peers", &RelayView::peers), json::field("signedToday", &RelayView::signedToday),
                    json::field("credits", &RelayView::credits),
                    json::field("creditsToday", &RelayView::creditsToday),
                    json::field("networkKind", &RelayView::networkKind),
                    json::field("networkName", &RelayView::networkName),
                    json::field("pausedUntil", &RelayView::pausedUntil), json::field("reason", &RelayView::reason)};
}

// Body of PUT /relay (the service's request is built from it).
struct RelayUpdate {
  bool enabled = false;
  double capGb = 0;
  bool consent = false;
};

// The first number unless it is 0, else the second.
double nonZero(double a, double b);

// Longest pause: a hundred years, far beyond any real use and far from overflowing a clock.
inline constexpr int64_t kMaxPauseMinutes = int64_t{100} * 366 * 24 * 60;
inline constexpr Duration kMaxPause = std::chrono::minutes(kMaxPauseMinutes);
// minutes x 60 s, clamped to kMaxPause; 0 for 0 or less.
Duration pauseMinutes(int64_t minutes);

// ---- end of relay ----

class Engine {
 public:
  explicit Engine(Options o);  // New
  // Shuts down first when run() has not (the host's network is put back in order).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Puts back a system proxy left by an abrupt stop, then resumes the stored sign-in; called once,
  // before Run.
  void init(const Context& ctx);
  // Runs until ctx ends, then shuts down.
  void run(const Context& ctx);

  State snapshot() { return pub_.snapshot(); }
  // A new queue whose first event is the current state, and the function that removes it.
  std::pair<Subscription, std::function<void()>> subscribe() { return pub_.subscribe(); }
  // The number of the last event published (events carry theirs): observers mark a point with it.
  uint64_t published() const { return pub_.published(); }

  // ---- sign-in, account and countries (signin.cpp, countries.cpp) ----
  Status requestCode(const Context& ctx, const std::string& email, const std::string& lang);
  // A session that runs is ended first, as a disconnect would, once the service accepted the code.
  Status verify(const Context& ctx, const std::string& email, const std::string& code);
  // Always succeeds: the local sign-out happens whatever the service says.
  Status logout(const Context& ctx);
  Result<Account> account(const Context& ctx);
  Result<std::string> checkout(const Context& ctx, const std::string& plan);
  Result<std::string> portal(const Context& ctx);
  Result<int64_t> redeem(const Context& ctx, const std::string& reward);
  // Merges, validates and stores a partial preferences object; the store's error is returned as is.
  Result<settings::Settings> patchSettings(std::string_view raw);
  Result<std::vector<CountryInfo>> countries(const Context& ctx);
  // ---- end of sign-in, account and countries ----

  // ---- relay (relay.cpp) ----
  // Never fails: without the service it shows the last status the relay controller saw.
  RelayView relayView(const Context& ctx);
  // A cap of 0 or less becomes 5; the service's refusal comes back through guard.
  Status setRelay(const Context& ctx, const RelayUpdate& u);
  // Above zero pauses sharing that long (at most kMaxPause); zero or less ends any pause.
  void pauseRelay(Duration d);
  // ---- end of relay ----

  const Options& options() const { return o_; }
  // Waits until the engine's background tasks have ended (tests, shut-down).
  bool waitIdle(Duration limit) { return tasks_.waitFor(limit); }

  // ---- connect flow, last session and kill switch (connect.cpp, monitor.cpp, disconnect.cpp,
  // verification.cpp) ----
  // Starts a connection in the background; refusals are APIErrors (503 "shutting_down" once the
  // shut-down has begun).
  Status connectMode(const std::string& country, const std::string& mode);
  // Both always succeed; the API then answers with the state.
  Status disconnect(const Context& ctx);
  Status cancelConnect(const Context& ctx);
  bool proxySupported() const { return driverFor("proxy") != nullptr; }

  // Last session and verification.
  Result<ReceiptView> receipt(const Context& ctx);
  // None before any session.
  std::optional<Verification> verification(const Context& ctx);
  // Writes the last session's receipt to path (empty: the default folder); the written path.
  Result<std::string> exportReceipt(const Context& ctx, const std::string& path);

  // Simulated environment.
  Status simulate(const std::string& kind);

  // Kill switch: the preference as the settings store holds it now, applied to the running connection.
  void applyKillSwitchSetting();
  // Re-arms an armed kill switch with the current relay bypass.
  void rearmKillSwitch();
  // ---- end of connect flow, last session and kill switch ----

 private:
  friend struct EngineTestAccess;
  friend struct FlowTestAccess;
  void update(const std::function<void(State&)>& fn) { pub_.update(fn); }
  template <class T>
  void emit(std::string name, const T& data) {
    pub_.emit(std::move(name), data);
  }
  // The state's mirror of the kill switch and the preferences, read from memory.
  void refreshStatic(State& s);
  void shutdown();
  // Refuses new operations once the shut-down has begun; opMu_ held.
  Status accepting() const;

  // The running connect flow, stopped by cancelling it and waiting for its end.
  struct FlowDone {
    Context ended = Context::background();  // ends when the flow task has returned
    Canceler close;
  };
  struct FlowCtl {
    Canceler cancel;
    std::shared_ptr<FlowDone> done;
  };
  // On the flow's own task it cancels without waiting for itself.
  void stopFlow();

  // ---- connect flow ----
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
  Driver* driverFor(const std::string& mode) const;
  void resetConnection(State& s);
  void run(const Context& ctx, const FlowArgs& f);
  Attempt establish(const Context& ctx, const FlowArgs& f, bool first);
  Provisioned awaitProvisioning(const Context& ctx, backend::Connection& conn, const CountryInfo& country);
  Attempt block(const Context& ctx, const FlowArgs& f, const std::string& reason, const backend::Connection& conn);
  Result<Built> buildConfig(const backend::Connection& conn);
  // Publishes a failed first attempt (not named fail: a member fail would hide tormel::fail here).
  void failAttempt(const Error& err);
  // A context for one clean-up call to the service: 5 s, not ended by any caller.
  std::pair<Context, Canceler> cleanupContext();

  // Monitoring.
  void monitor(const Context& ctx, const FlowArgs& f);
  bool reconnect(const Context& ctx, const FlowArgs& f);
  void checkSwitch(const Context& ctx);
  void signReceipt(const Context& ctx, const std::string& sessionID);
  void startReceiptSigning(const std::string& sessionID);

  // Disconnect; callers of disconnectLocked hold opMu_.
  void disconnectLocked(const Context& ctx);
  // Every tunnel down and the service session ended; then, with teardown, what every mode other than
  // `keep` holds released. Returns the first release error.
  Status teardown(const Context& ctx, const Driver* keep = nullptr);
  void teardownSession();
  // Every mode's tunnel down; failures are logged.
  void tunnelsDown();
  Status releaseModes(const Driver* keep);
  void logProxyRestore(const Status& st);

  // Last session.
  struct Known {
    std::optional<Verification> verif;
    LastSession last;
    bool live = false;
  };
  Known lastKnown();

  // Kill switch: the running connection's needs, when its mode protects it.
  std::optional<KillSwitchTarget> killSwitchTarget();
  // ---- end of connect flow ----

  // ---- relay (relay.cpp) ----
  friend struct RelayTestAccess;
  // Loads the service's relay status into the relay controller.
  void syncRelay(const Context& ctx);
  // syncRelay as a background task, independent of the caller's context.
  void startRelaySync();
  // The country of the machine's time zone among the cached countries, or empty.
  std::string relayCountry(const Context& ctx);
  // The relay's own interface and user while it serves on a named interface; else two empty texts.
  std::pair<std::string, std::string> relayBypass();
  // ---- end of relay ----

  // ---- sign-in, account and countries (signin.cpp, countries.cpp) ----
  friend struct SignInTestAccess;
  // Signs out locally when the service answered 401; returns err unchanged.
  Error guard(const Error& err);
  // fromFlow: called on the connect flow's own task, which must not wait for itself.
  void signOutLocal(bool fromFlow = false);
  // The same with opMu_ held by the caller (or on the flow's own task).
  void signOutLocked(bool fromFlow);
  Status ensureDevice(const Context& ctx);
  static std::string deviceName();
  Result<CountryList> countryList(const Context& ctx);
  // Never fails: without a list, a record named after the code.
  CountryInfo lookupCountry(const Context& ctx, const std::string& code);

  // The country list with its own lock, held across a refill and never with the state's.
  struct CountryCache {
    std::mutex mu;
    CountryList list;
    SteadyClock::time_point at;
  };
  CountryCache cache_;
  // ---- end of sign-in, account and countries ----

  Options o_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<relay::Manager> relay_;
  KillSwitchPolicy ks_;
  LastSessionStore last_;
  std::vector<std::pair<std::string, std::unique_ptr<Driver>>> drivers_;
  Publisher pub_;

  std::mutex signMu_;
  std::mutex opMu_;
  bool closing_ = false;  // under opMu_: the shut-down has begun
  bool shutDown_ = false;  // under opMu_: the shut-down has ended
  std::mutex flowMu_;      // guards flow_ and replaced_ (taken alone)
  std::optional<FlowCtl> flow_;
  std::string replaced_;

  // Background work (the flow, receipt signing) lives as long as the engine.
  Context bg_ = Context::background();
  Canceler stopBg_;
  TaskGroup tasks_;
};

}  // namespace tormel::engine
