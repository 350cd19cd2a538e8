#pragma once
// The core's state machine and the one façade the local API calls.
//
// Lock order: the engine lock (mu_) may be held while the settings store's read lock and the kill
// switch's own lock are taken (refreshStatic). Nothing that holds those calls into the engine. The
// country cache's lock is never held together with the engine lock. No code calls update, broadcast,
// Snapshot or Subscribe while holding mu_.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "base/context.h"
#include "base/queue.h"
#include "base/tasks.h"
#include "engine/state.h"
#include "keys/keys.h"
#include "relay/probe.h"
#include "relay/transport.h"
#include "settings/settings.h"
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
  std::shared_ptr<const keys::Identity> identity;
  std::shared_ptr<settings::Store> settings;
  std::shared_ptr<settings::Session> session;
  std::shared_ptr<relay::Transport> transport;
  std::shared_ptr<relay::Prober> prober;
  std::shared_ptr<Simulator> sim;  // simulated mode only
  bool mock = false;
  std::string dir;
  engine::Timing timing;
  std::optional<PublicIP> publicIP;
  std::string siteURL;
};

using Subscription = std::shared_ptr<BoundedQueue<Event>>;
inline constexpr size_t kSubscriberQueue = 128;

class Engine {
 public:
  explicit Engine(Options o);  // New
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Resumes the stored sign-in; called once, before Run.
  void init(const Context& ctx);
  // Runs until ctx ends, then shuts down.
  void run(const Context& ctx);

  State snapshot();
  // A new queue whose first event is the current state, and the function that removes it.
  std::pair<Subscription, std::function<void()>> subscribe();

  const Options& options() const { return o_; }
  // Waits until the engine's background tasks have ended (tests, shut-down).
  bool waitIdle(Duration limit) { return tasks_.waitFor(limit); }

 private:
  friend struct EngineTestAccess;
  // The one way to change the state: fn runs under the engine lock, then "state" is published.
  void update(const std::function<void(State&)>& fn);
  void broadcast(const Event& ev);
  template <class T>
  void emit(std::string name, const T& data) {
    broadcast(makeEvent(std::move(name), data));
  }
  void refreshStatic();  // engine lock held
  void shutdown();

  // The running connect flow, stopped by cancelling it and waiting for its end.
  struct FlowCtl {
    Canceler cancel;
    std::shared_ptr<TaskGroup> done;
  };
  void stopFlow();

  Options o_;
  std::mutex mu_;
  State st_;
  std::vector<Subscription> subs_;
  std::optional<FlowCtl> flow_;
  TaskGroup tasks_;
};

}  // namespace tormel::engine
