// tormel-core: the root service behind the desktop program.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/fd.h"
#include "base/log.h"
#include "components.h"
#include "config/config.h"
#include "engine/engine.h"
#include "keys/keys.h"
#include "server/http.h"
#include "server/server.h"
#include "settings/settings.h"

namespace tormel::core {
namespace {

using namespace std::chrono_literals;

// A context that ends on the first SIGINT or SIGTERM, or when cancelled. Signals are blocked in every
// thread and taken by one watcher; once the context ends the watcher stops and the signals get their
// default action back, so a second one ends the process at once.
class StopSignal {
 public:
  StopSignal() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    std::tie(ctx_, cancel_) = withCancel(Context::background());
    watcher_ = std::thread([this] {
      timespec tick{0, 100'000'000};
      while (!ctx_.done()) {
        if (sigtimedwait(&set_, nullptr, &tick) > 0) cancel_();
      }
    });
  }
  ~StopSignal() { release(); }
  const Context& context() const { return ctx_; }
  // Ends the context and hands the signals back to their default action.
  void release() {
    cancel_();
    if (watcher_.joinable()) watcher_.join();
    pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }

 private:
  sigset_t set_;
  Context ctx_;
  Canceler cancel_;
  std::thread watcher_;
};

Status run() {
  // Every local user may read the token on macOS, where launchd's soft limit is 256: the API's limits
  // below are set from what the process may really hold.
  const size_t descriptors = raiseOpenFileLimit();
  auto cfg = config::Load();
  if (!cfg) return fail(cfg.error());
  // Held and locked until the process ends: nothing below may write in a folder another core is using,
  // and every file is reached through this descriptor, whatever later lies at the folder's path.
  auto data = config::OpenDataDir(cfg->dataDir);
  if (!data) return fail(data.error());
  auto identity = keys::Load(*data);
  if (!identity) return fail(identity.error());
  auto store = settings::Store::open(*data);
  if (!store) return fail(store.error());
  auto session = settings::Session::openSession(*data);
  if (!session) return fail(session.error());

  engine::Options opts;
  opts.identity = std::make_shared<const keys::Identity>(std::move(*identity));
  opts.settings = std::shared_ptr<settings::Store>(std::move(*store));
  opts.session = std::shared_ptr<settings::Session>(std::move(*session));
  // Before the components start their threads, which inherit the blocked signals.
  StopSignal stop;
  if (auto st = buildComponents(*cfg, *data, config::processEnv, opts); !st) return st;

  engine::Engine eng(std::move(opts));
  auto srv = server::Server::New(eng, cfg->listen, cfg->mock);
  if (!srv) return fail(srv.error());
  auto tokenPath = server::WriteToken(*data, (*srv)->token());
  if (!tokenPath) return fail(tokenPath.error());

  eng.init(stop.context());

  auto engineDone = std::make_shared<std::promise<void>>();
  auto engineDoneFuture = engineDone->get_future();
  std::thread([&eng, ctx = stop.context(), engineDone] {
    eng.run(ctx);
    engineDone->set_value();
  }).detach();

  server::HttpOptions httpOpts{.bodyLimit = server::kBodyLimit};
  httpOpts.fitDescriptors(descriptors);
  server::HttpServer http((*srv)->handler(), httpOpts, (*srv)->guard());
  std::thread stopWatcher([&http, ctx = stop.context()] {
    ctx.wait();
    http.shutdown(5s);
  });

  logf("tormel-core (%s) sur http://%s, jeton dans %s", cfg->mock ? "simulé" : "réel", cfg->listen, *tokenPath);
  Status served = http.listen(cfg->listen);
  if (served) served = http.serve();

  stop.release();
  stopWatcher.join();
  if (engineDoneFuture.wait_for(10s) != std::future_status::ready) {
    // The engine did not finish in time: end the process now, with the engine still inside it.
    if (!served) logf("tormel-core : %v", served.error());
    std::_Exit(served ? 0 : 1);
  }
  return served;
}

}  // namespace
}  // namespace tormel::core

int main() {
  signal(SIGPIPE, SIG_IGN);
  auto st = tormel::core::run();
  if (!st) {
    tormel::logf("tormel-core : %v", st.error());
    return 1;
  }
  return 0;
}
