#pragma once
// The core's state machine and the one façade the local API calls. It holds no mode's details and no
// lock of its own over the state; its parts each have one job:
//   Publisher         the state and its events, handed to subscribers in the order of the changes;
//   ConnectFlow       the connect flow: first attempt, monitoring, reconnects, and the teardown;
//   KillSwitchPolicy  what the kill switch lets through, and its numbered arm/disarm decisions;
//   LastSessionStore  the last session and its verification record, on disk across restarts;
//   Countries         the service's country list behind its cache;
//   Modes             the modes, each with its driver: up, down, release, figures, whether the kill
//                     switch guards it and what it lets through; nothing else names a mode.
// The engine itself keeps sign-in, the account, the relay glue and the order of operations.
//
// Lock order, outermost first; a thread holding one of these takes only locks further down:
//   0. signMu_          one sign-in or sign-out at a time, for its whole length (service calls included:
//                       each has its deadline);
//   1. opMu_            one connect, cancel, disconnect, sign-in or sign-out at a time, and shut-down
//                       (never taken on the connect flow's own task: holders wait for the flow to end);
//   2. the kill-switch policy's lock (a decision and the state change that goes with it);
//   3. the last-session store's file lock, then its memory lock;
//   4. the publisher's lock (the state and the subscriber set).
// The connect flow's record lock and the country list's locks are taken with no lock of the engine's.
// Component locks (drivers, tunnels, kill switch, settings and session stores, relay controller) come
// last of all: they are never held while calling into the engine. Nothing holding 4 waits: it reads what the
// components keep in memory (kill switch armed, preferences) and hands events to queues that never
// block. No lock but 1 and 2 is held across an external command, and every command has a deadline.
#include <sys/types.h>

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
#include "base/datadir.h"
#include "base/tasks.h"
#include "engine/countries.h"
#include "engine/driver.h"
#include "engine/flow.h"
#include "engine/killswitch.h"
#include "engine/lastsession.h"
#include "engine/modes.h"
#include "engine/publisher.h"
#include "engine/state.h"
#include "engine/timing.h"
#include "engine/verification.h"
#include "engine/views.h"
#include "keys/keys.h"
#include "relay/manager.h"
#include "relay/probe.h"
#include "relay/transport.h"
#include "settings/settings.h"
#include "sysproxy/sysproxy.h"
#include "tunnel/tunnel.h"

namespace tormel::engine {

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
  ProxyDriver::Listen proxyListen;  // starts proxy mode's local proxy; none: its own
};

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

  // ---- sign-in, account and countries (signin.cpp) ----
  Status requestCode(const Context& ctx, const std::string& email, const std::string& lang);
  // A session that runs is ended first, as a disconnect would, once the service accepted the code.
  Status verify(const Context& ctx, const std::string& email, const std::string& code);
  // Always succeeds: the local sign-out happens whatever the service says.
  Status logout(const Context& ctx);
  Result<Account> account(const Context& ctx);
  Result<std::string> checkout(const Context& ctx, const std::string& plan);
  Result<std::string> portal(const Context& ctx);
  Result<int64_t> redeem(const Context& ctx, const std::string& reward);
  // The preferences as stored.
  settings::Settings settings() const { return o_.settings->get(); }
  // Merges, validates and stores a partial preferences object; the store's error is returned as is.
  Result<settings::Settings> patchSettings(std::string_view raw);
  Result<std::vector<CountryInfo>> countries(const Context& ctx);

  // ---- relay (relay.cpp) ----
  // Never fails: without the service it shows the last status the relay controller saw.
  RelayView relayView(const Context& ctx);
  // A cap of 0 or less becomes 5; the service's refusal comes back through guard.
  Status setRelay(const Context& ctx, const RelayUpdate& u);
  // Above zero pauses sharing that long (at most kMaxPause); zero or less ends any pause.
  void pauseRelay(Duration d);

  // ---- connection and kill switch (engine.cpp) ----
  // Starts a connection in the background; refusals are APIErrors (503 "shutting_down" once the
  // shut-down has begun).
  Status connectMode(const std::string& country, const std::string& mode);
  // Both always succeed; the API then answers with the state.
  Status disconnect(const Context& ctx);
  Status cancelConnect(const Context& ctx);
  // Kill switch: the preference as the settings store holds it now, applied to the running connection.
  void applyKillSwitchSetting();
  // Re-arms an armed kill switch with the current relay bypass.
  void rearmKillSwitch();

  // ---- last session (receipts.cpp) ----
  Result<ReceiptView> receipt(const Context& ctx);
  // None before any session.
  std::optional<Verification> verification(const Context& ctx);
  // Who asks for an export: the local user at the other end of the request's connection, or nothing
  // when that cannot be told. Asked once, and only by a root core writing where the caller chose.
  using ExportCaller = std::function<std::optional<uid_t>()>;
  // Writes the last session's receipt to path (empty: the default folder); the written path.
  Result<std::string> exportReceipt(const Context& ctx, const std::string& path, const ExportCaller& caller);

  // Simulated environment.
  Status simulate(const std::string& kind);

  const Options& options() const { return o_; }
  // Waits until the engine's background tasks have ended (tests, shut-down).
  bool waitIdle(Duration limit) { return tasks_.waitFor(limit); }

 private:
  friend struct FlowTestAccess;
  friend struct RelayTestAccess;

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
  // Callers hold opMu_.
  void disconnectLocked(const Context& ctx);

  // ---- relay (relay.cpp) ----
  // Loads the service's relay status into the relay controller.
  void syncRelay(const Context& ctx);
  // syncRelay as a background task, independent of the caller's context.
  void startRelaySync();
  // The country of the machine's time zone among the cached countries, or empty.
  std::string relayCountry(const Context& ctx);
  // The relay's own interface and user while it serves on a named interface; else two empty texts.
  std::pair<std::string, std::string> relayBypass();

  // ---- sign-in (signin.cpp) ----
  // Signs out locally when the service answered 401; returns err unchanged.
  Error guard(const Error& err);
  // fromFlow: called on the connect flow's own task, which must not wait for itself.
  void signOutLocal(bool fromFlow = false);
  // The same with opMu_ held by the caller (or on the flow's own task).
  void signOutLocked();
  Status ensureDevice(const Context& ctx);
  static std::string deviceName();

  Options o_;
  std::shared_ptr<Clock> clock_;
  // Background work (the flow, receipt signing, relay synchronisation) lives as long as the engine.
  Canceler stopBg_;
  Context bg_;
  TaskGroup tasks_;

  std::unique_ptr<relay::Manager> relay_;
  KillSwitchPolicy ks_;
  LastSessionStore last_;
  Countries countries_;
  Modes modes_;
  Publisher pub_;
  ConnectFlow flow_;

  std::mutex signMu_;
  std::mutex opMu_;
  bool closing_ = false;   // under opMu_: the shut-down has begun
  bool shutDown_ = false;  // under opMu_: the shut-down has ended
};

}  // namespace tormel::engine
