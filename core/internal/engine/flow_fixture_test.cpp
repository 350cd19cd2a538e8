/*
 * Builds an engine on simulated parts and turns what it publishes into a list that a test can
 * search. SetUp makes the parts, options() hands the same ones to each engine, and start or
 * restart puts an engine and its recorder on top. The recorder's thread moves events from the
 * subscription into a list under mu_, where the test's thread looks them up by sequence number. A
 * test takes a mark, acts, then waits for what was published after the mark.
 */
#include "engine/flow_fixture_test.h"

#include "base/strings.h"

namespace tormel::engine::flowtest {

std::vector<std::string> texts(const std::vector<net::IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.str());
  return out;
}

// Returns a reference into data, so the result lives no longer than the event; the shared static
// null stands in when a part is missing or its parent is not an object.
const json::Value& Ev::at(const std::string& path) const {
  static const json::Value null;
  const json::Value* v = &data;
  for (const auto& part : split(path, '.')) {
    if (!v->isObject()) return null;
    v = v->find(part);
    if (!v) return null;
  }
  return *v;
}

// A missing or non-numeric member gives -1, the same as a real -1. stoll stops at the first
// non-digit, so 2.5 reads as 2.
int64_t Ev::num(const std::string& path) const {
  const auto& v = at(path);
  return v.isNumber() ? std::stoll(v.literal()) : -1;
}

Recorder::Recorder(Engine& e) : engine_(e) {
  std::tie(q_, unsub_) = e.subscribe();
  std::tie(ctx_, cancel_) = withCancel(Context::background());
  // Started in the body, not the initialiser list: the mutex, the condition variable and the list
  // are declared after reader_ and must exist before the thread uses them.
  reader_ = std::thread([this] {
    while (auto ev = q_->pop(ctx_)) {
      auto data = json::parse(ev->data ? *ev->data : "null");
      {
        std::lock_guard lk(mu_);
        events_.push_back(Ev{ev->seq, ev->name, data ? *data : json::Value()});
        // Set under the same lock as the push, so whoever sees this number also finds the event in
        // the list.
        seen_ = ev->seq;
      }
      cv_.notify_all();
    }
  });
}

Recorder::~Recorder() {
  // Cancelling ends the reader's wait in pop, without which join could block for good; the
  // subscription goes last because the reader uses its queue until then.
  cancel_();
  reader_.join();
  unsub_();
}

std::optional<Ev> Recorder::waitFor(const std::string& name, Mark from, Pred pred) {
  std::unique_lock lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The index survives the waits, so each event is tested once however often the thread wakes.
  for (size_t i = 0;;) {
    for (; i < events_.size(); ++i) {
      const Ev& ev = events_[i];
      if (ev.seq > from.seq && ev.name == name && (!pred || pred(ev))) return ev;
    }
    // A timeout ends the search only if nothing was added meanwhile; an event that slipped in at
    // the deadline still gets its scan.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && i == events_.size()) return std::nullopt;
  }
}

std::optional<Ev> Recorder::before(const Ev& ev) {
  std::lock_guard lk(mu_);
  for (const auto& e : events_)
    if (e.seq + 1 == ev.seq) return e;
  return std::nullopt;
}

std::vector<Ev> Recorder::since(Mark from) {
  // Fixed before waiting: with from at 5 and 9 published, the result covers 6 to 9 even if 10
  // arrives during the wait.
  const uint64_t upTo = engine_.published();
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, 10s, [&] { return seen_ >= upTo; })) ADD_FAILURE() << "events up to " << upTo << " did not come";
  std::vector<Ev> out;
  for (const auto& e : events_)
    if (e.seq > from.seq && e.seq <= upTo) out.push_back(e);
  return out;
}

std::vector<std::string> Recorder::names(Mark from) {
  std::vector<std::string> out;
  for (const auto& e : since(from))
    if (e.name != "state") out.push_back(e.name);
  return out;
}

void FlowTest::SetUp() {
  tmp_.emplace("tormel-flow");
  dir_ = tmp_->path();
  crypto::Key32 wg{}, sign{};
  ASSERT_TRUE(crypto::randomBytes(wg));
  ASSERT_TRUE(crypto::randomBytes(sign));
  identity_ = std::make_shared<keys::Identity>(wg, sign);
  // The lambda shares the offset counter, so a test can shift the service's clock after the mock
  // is built.
  mock_ = backend::NewMock([clock = clock_, ahead = clockAheadMs_] {
    return clock->wallNow() + std::chrono::milliseconds(ahead->load());
  });
  backend_ = std::make_shared<ScriptedBackend>(mock_);
  tunnel_ = std::make_shared<WatchedTunnel>(clock_);
  ks_ = std::make_shared<WatchedKillSwitch>();
  proxyTun_ = tunnel::NewMockProxyTunnel(nullptr, clock_);
  sysProxy_ = std::make_shared<WatchedSysProxy>();
  settings_ = std::shared_ptr<settings::Store>(std::move(*settings::Store::open(heldDir(dir_))));
  session_ = std::shared_ptr<settings::Session>(std::move(*settings::Session::openSession(heldDir(dir_))));
}

void FlowTest::TearDown() {
  stop();
  tmp_.reset();
}

void FlowTest::stop() {
  // The recorder refers to the engine and unsubscribes from it when destroyed, so it must go
  // first.
  rec_.reset();
  engine_.reset();
}

Timing FlowTest::fastTiming() {
  return Timing{.provisionPoll = 5ms,
                .monitor = 10ms,
                .switchCheck = 15ms,
                .stale = 40ms,
                .backoffBase = 20ms,
                .backoffMax = 40ms,
                .receiptRetry = 5ms,
                .countriesTTL = 60s,
                .relayTick = 1s};
}

Options FlowTest::options() {
  Options o;
  o.backend = backend_;
  o.tunnel = tunnel_;
  o.killSwitch = ks_;
  o.proxyTunnel = proxyTun_;
  o.sysProxy = sysProxy_;
  o.identity = identity_;
  o.settings = settings_;
  o.session = session_;
  o.mock = true;
  o.dir = dir_;
  o.dataDir = heldDir(dir_);
  o.timing = fastTiming();
  o.clock = clock_;
  o.publicIP = PublicIP{.ip = "88.163.12.34", .city = "Paris", .isp = "Orange"};
  o.siteURL = "https://tormel.test";
  return o;
}

void FlowTest::signIn(Engine& e) {
  auto ctx = Context::background();
  auto v = mock_->verify(ctx, "a@b.c", "123456", "test");
  ASSERT_TRUE(v);
  auto id = mock_->registerDevice(
      ctx, {"test", "macos", identity_->WireGuardPublicBase64(), identity_->SigningPublicBase64()});
  ASSERT_TRUE(id);
  // Stored before init, which resumes the sign-in it finds in the session.
  ASSERT_TRUE(session_->set(v->token, "a@b.c", *id));
  e.init(ctx);
  ASSERT_EQ(e.snapshot().status, kDisconnected);
}

Engine& FlowTest::start(Options o) {
  stop();
  engine_ = std::make_unique<Engine>(std::move(o));
  rec_ = std::make_unique<Recorder>(*engine_);
  signIn(*engine_);
  EXPECT_TRUE(engine_->waitIdle(10s));  // the relay synchronisation the sign-in started
  return *engine_;
}

// No new sign-in: options() passes the same session_ object, which still holds what signIn stored.
Engine& FlowTest::restart() {
  stop();
  engine_ = std::make_unique<Engine>(options());
  rec_ = std::make_unique<Recorder>(*engine_);
  engine_->init(Context::background());
  EXPECT_TRUE(engine_->waitIdle(10s));
  return *engine_;
}

Ev FlowTest::connect(const std::string& country, const std::string& mode) {
  // Taken before the request, so a connected state left from an earlier connection cannot satisfy
  // the wait.
  Mark from = rec_->mark();
  EXPECT_TRUE(engine_->connectMode(country, mode));
  auto st = rec_->waitForState("connected", from);
  EXPECT_TRUE(st) << "no connected state";
  // Searching from the state's own number also checks the order: the event has to come after the
  // state.
  EXPECT_TRUE(rec_->waitFor("connected", st ? Mark(*st) : from)) << "no connected event";
  return st.value_or(Ev{});
}

void FlowTest::advance(SteadyClock::duration d) {
  EXPECT_TRUE(clock_->awaitWaiting()) << "nothing waits on the clock";
  clock_->advance(d);
}

void FlowTest::settle() { EXPECT_TRUE(clock_->awaitWaiting()) << "nothing waits on the clock again"; }

// Drops both tunnels, so it works whichever one the mode uses. The move is 40 + 10 = 50 ms: the
// stale limit plus one monitor period.
void FlowTest::loseConnection() {
  tunnel_->inner->drop();
  proxyTun_->drop();
  advance(fastTiming().stale + fastTiming().monitor);
}

}  // namespace tormel::engine::flowtest
