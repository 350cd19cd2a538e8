#include "engine/flow_fixture_test.h"

#include "base/strings.h"

namespace tormel::engine::flowtest {

std::vector<std::string> texts(const std::vector<net::IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.str());
  return out;
}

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

int64_t Ev::num(const std::string& path) const {
  const auto& v = at(path);
  return v.isNumber() ? std::stoll(v.literal()) : -1;
}

Recorder::Recorder(Engine& e) {
  std::tie(q_, unsub_) = e.subscribe();
  std::tie(ctx_, cancel_) = withCancel(Context::background());
  reader_ = std::thread([this] {
    while (auto ev = q_->pop(ctx_)) {
      auto data = json::parse(ev->data ? *ev->data : "null");
      {
        std::lock_guard lk(mu_);
        events_.push_back(Ev{ev->name, data ? *data : json::Value()});
      }
      cv_.notify_all();
    }
  });
}

Recorder::~Recorder() {
  cancel_();
  reader_.join();
  unsub_();
}

std::optional<size_t> Recorder::find(const std::string& name, std::function<bool(const Ev&)> pred, size_t from,
                                     std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (size_t i = from;;) {
    for (; i < events_.size(); ++i)
      if (events_[i].name == name && (!pred || pred(events_[i]))) return i;
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && i == events_.size()) return std::nullopt;
  }
}

Ev Recorder::at(size_t i) {
  std::lock_guard lk(mu_);
  return events_.at(i);
}

size_t Recorder::size() {
  std::lock_guard lk(mu_);
  return events_.size();
}

std::vector<std::string> Recorder::names(size_t from) {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (size_t i = from; i < events_.size(); ++i)
    if (events_[i].name != "state") out.push_back(events_[i].name);
  return out;
}

void FlowTest::SetUp() {
  tmp_.emplace("tormel-flow");
  dir_ = tmp_->path();
  crypto::Key32 wg{}, sign{};
  ASSERT_TRUE(crypto::randomBytes(wg));
  ASSERT_TRUE(crypto::randomBytes(sign));
  identity_ = std::make_shared<keys::Identity>(wg, sign);
  mock_ = backend::NewMock([ahead = clockAheadMs_] { return realNow() + std::chrono::milliseconds(ahead->load()); });
  backend_ = std::make_shared<ScriptedBackend>(mock_);
  tunnel_ = std::make_shared<WatchedTunnel>();
  ks_ = std::make_shared<WatchedKillSwitch>();
  proxyTun_ = tunnel::NewMockProxyTunnel();
  sysProxy_ = std::make_shared<WatchedSysProxy>();
  settings_ = std::shared_ptr<settings::Store>(std::move(*settings::Store::open(heldDir(dir_))));
  session_ = std::shared_ptr<settings::Session>(std::move(*settings::Session::openSession(heldDir(dir_))));
}

void FlowTest::TearDown() {
  stop();
  tmp_.reset();
}

void FlowTest::stop() {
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
  ASSERT_TRUE(session_->set(v->token, "a@b.c", *id));
  e.init(ctx);
  ASSERT_EQ(e.snapshot().status, kDisconnected);
}

Engine& FlowTest::start(Options o) {
  stop();
  engine_ = std::make_unique<Engine>(std::move(o));
  rec_ = std::make_unique<Recorder>(*engine_);
  signIn(*engine_);
  return *engine_;
}

Engine& FlowTest::restart() {
  stop();
  engine_ = std::make_unique<Engine>(options());
  rec_ = std::make_unique<Recorder>(*engine_);
  engine_->init(Context::background());
  return *engine_;
}

size_t FlowTest::connect(const std::string& country, const std::string& mode) {
  size_t from = rec_->size();
  EXPECT_TRUE(engine_->connectMode(country, mode));
  auto i = rec_->state("connected", from);
  EXPECT_TRUE(i) << "no connected state";
  EXPECT_TRUE(rec_->find("connected", {}, i.value_or(0))) << "no connected event";
  return i.value_or(0);
}

}  // namespace tormel::engine::flowtest
