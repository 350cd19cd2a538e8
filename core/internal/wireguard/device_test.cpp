#include "wireguard/device_fixture.h"

namespace tormel::wireguard {
namespace {

TEST_F(DeviceTest, DataFlowsWhicheverSideSpeaksFirst) {
  for (bool aFirst : {true, false}) {
    SCOPED_TRACE(aFirst ? "a first" : "b first");
    Node a = node("10.0.0.1", "10.9.0.1"), b = node("10.0.0.2", "10.9.0.2");
    peer(a, b, "10.9.0.2/32");
    peer(b, a, "10.9.0.1/32");
    Node& first = aFirst ? a : b;
    Node& second = aFirst ? b : a;
    expectDelivered(first, second, "hello");
    expectDelivered(second, first, "hello back, a little longer");
    expectDelivered(first, second, "");

    EXPECT_EQ(net->count(first.endpoint(), Initiation), 1u);
    EXPECT_EQ(net->count(second.endpoint(), Initiation), 0u);
    EXPECT_EQ(net->count(second.endpoint(), Response), 1u);
    for (const auto& w : net->log()) {
      if (w.data[0] != Transport) continue;
      EXPECT_EQ((w.data.size() - TransportMinSize) % 16, 0u) << "unpadded transport message";
    }
    auto wall = std::chrono::duration_cast<std::chrono::seconds>(clock->wallNow().time_since_epoch()).count();
    for (Node* n : {&a, &b}) {
      auto g = n->get();
      EXPECT_EQ(g["last_handshake_time_sec"], std::to_string(wall));
      EXPECT_NE(g["tx_bytes"], "0");
      EXPECT_NE(g["rx_bytes"], "0");
      EXPECT_EQ(n->logCount(), 0u);
    }
    // Both ended up with the other's real endpoint.
    EXPECT_EQ(a.get()["endpoint"], b.endpoint().toString());
    EXPECT_EQ(b.get()["endpoint"], a.endpoint().toString());
    net->clearLog();
  }
}

TEST_F(DeviceTest, SeveralWorkersKeepEachPeersPacketsInOrder) {
  DeviceOptions four;
  four.workers = 4;
  Node a = node("10.0.0.1", "10.9.0.1", four), b = node("10.0.0.2", "10.9.0.2", four);
  peer(a, b, "10.9.0.2/32");
  peer(b, a, "10.9.0.1/32");
  expectDelivered(a, b, "start");
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    // Sizes vary, so that batches take the workers unequal times.
    auto nth = [&](int i) { return packet(*from, *to, "packet " + std::to_string(i) + std::string(i % 7 * 200, 'x')); };
    constexpr int N = 2000;
    for (int i = 0; i < N; ++i) from->send(nth(i));
    for (int i = 0; i < N; ++i) {
      auto got = to->received();
      ASSERT_TRUE(got) << "packet " << i << " is missing";
      ASSERT_EQ(*got, nth(i));
    }
  }
  // Counters went out in order too.
  std::vector<uint64_t> counters, want;
  for (const auto& w : net->log())
    if (w.from == a.endpoint() && w.data[0] == Transport) counters.push_back(readLe64(w.data.data() + 8));
  for (uint64_t i = 0; i < counters.size(); ++i) want.push_back(i);
  EXPECT_EQ(counters, want);
}

TEST_F(DeviceTest, ResponderWithoutEndpointLearnsIt) {
  Node a = node("10.0.0.1", "10.9.0.1"), b = node("fd00::2", "10.9.0.2");
  peer(a, b, "10.9.0.2/32");
  peer(b, a, "10.9.0.1/32", false);
  // b cannot reach a before a has spoken.
  b.send(packet(b, a, "lost"));
  EXPECT_FALSE(a.received(100ms));
  EXPECT_EQ(net->count(b.endpoint(), Initiation), 0u);
  expectDelivered(a, b, "hi");
  expectDelivered(b, a, "now I know you");
  EXPECT_EQ(b.get()["endpoint"], a.endpoint().toString());
}

TEST_F(DeviceTest, RekeysAfterTimeWithOnlyKeepalives) {
  Node a = node("10.0.0.1", "10.9.0.1"), b = node("10.0.0.2", "10.9.0.2");
  peer(b, a, "10.9.0.1/32");
  peer(a, b, "10.9.0.2/32", true, 25);  // the keepalive starts the session at once
  ASSERT_TRUE(eventually([&] { return a.get()["last_handshake_time_sec"] != "0"; }));
  std::string first = a.get()["last_handshake_time_sec"];
  advance(115s);
  EXPECT_EQ(net->count(a.endpoint(), Initiation), 1u);
  advance(15s);
  EXPECT_TRUE(eventually([&] { return net->count(a.endpoint(), Initiation) == 2; }));
  EXPECT_TRUE(eventually([&] { return a.get()["last_handshake_time_sec"] != first; }));
  EXPECT_EQ(net->count(b.endpoint(), Initiation), 0u);
  expectDelivered(a, b, "after the rekey");
  expectDelivered(b, a, "both ways");
  // b switched to the new session: old and new are what it keeps.
  EXPECT_EQ(DeviceInspector::indices(*b.dev), 2u);
}

TEST_F(DeviceTest, SessionPastRejectTimeIsNotUsed) {
  Node a = node("10.0.0.1", "10.9.0.1"), b = node("10.0.0.2", "10.9.0.2");
  peer(a, b, "10.9.0.2/32");
  peer(b, a, "10.9.0.1/32");
  expectDelivered(a, b, "x");
  expectDelivered(b, a, "y");
  std::optional<uint32_t> oldIndex;  // b's index of the first session
  for (auto& w : net->log())
    if (w.from == a.endpoint() && w.data[0] == Transport) oldIndex = readLe32(w.data.data() + 4);
  ASSERT_TRUE(oldIndex);
  advance(181s, 5000ms);
  // (Had b's quiet timer fired before a's keepalive reached it, b made a newer session meanwhile: fine too.)
  size_t mark = net->log().size();
  expectDelivered(a, b, "fresh keys please");
  auto log = net->log();
  for (size_t i = mark; i < log.size(); ++i) {
    if (log[i].from == a.endpoint() && log[i].data[0] == Transport) {
      EXPECT_NE(readLe32(log[i].data.data() + 4), *oldIndex) << "data went out on an expired session";
    }
  }
}

TEST_F(DeviceTest, SendsKeepaliveWhenItOnlyReceives) {
  Node a = node("10.0.0.1", "10.9.0.1"), b = node("10.0.0.2", "10.9.0.2");
  peer(a, b, "10.9.0.2/32");
  peer(b, a, "10.9.0.1/32");
  expectDelivered(a, b, "one way");
  auto keepalives = [&] {
    size_t n = 0;
    for (auto& w : net->log())
      if (w.from == b.endpoint() && w.data[0] == Transport && w.data.size() == TransportMinSize) ++n;
    return n;
  };
  EXPECT_EQ(keepalives(), 0u);
  advance(9s);
  EXPECT_EQ(keepalives(), 0u);
  advance(2s);
  EXPECT_TRUE(eventually([&] { return keepalives() == 1; }));
}

TEST_F(DeviceTest, NewHandshakeWhenAnswersStop) {
  Node a = node("10.0.0.1", "10.9.0.1"), b = node("10.0.0.2", "10.9.0.2");
  peer(a, b, "10.9.0.2/32");
  peer(b, a, "10.9.0.1/32");
  expectDelivered(a, b, "x");
  net->pass = [&](const Wire& w) { return w.from != b.endpoint(); };  // b goes silent
  a.send(packet(a, b, "anyone there?"));
  ASSERT_TRUE(b.received());
  advance(14s);
  EXPECT_EQ(net->count(a.endpoint(), Initiation), 1u);
  advance(2s);
  EXPECT_TRUE(eventually([&] { return net->count(a.endpoint(), Initiation) == 2; }));
}

TEST_F(DeviceTest, RetriesHandshakeForAttemptTimeThenGivesUp) {
  Node a = node("10.0.0.1", "10.9.0.1"), b = node("10.0.0.2", "10.9.0.2");
  peer(a, b, "10.9.0.2/32");
  net->pass = [](const Wire&) { return false; };
  a.send(packet(a, b, "into the void"));
  ASSERT_TRUE(eventually([&] { return net->count(a.endpoint(), Initiation) == 1; }));
  advance(150s, 2000ms);
  // The first attempt and 18 retries fill the 90 s attempt time.
  EXPECT_TRUE(eventually([&] { return net->count(a.endpoint(), Initiation) == 19; }));
  advance(30s, 2000ms);
  EXPECT_EQ(net->count(a.endpoint(), Initiation), 19u);
  // New traffic starts afresh.
  net->pass = nullptr;
  peer(b, a, "10.9.0.1/32");
  expectDelivered(a, b, "again");
}

TEST_F(DeviceTest, KeysZeroedAfterThreeRejectTimes) {
  Node a = node("10.0.0.1", "10.9.0.1"), b = node("10.0.0.2", "10.9.0.2");
  peer(a, b, "10.9.0.2/32");
  peer(b, a, "10.9.0.1/32");
  expectDelivered(a, b, "x");
  expectDelivered(b, a, "y");
  EXPECT_TRUE(DeviceInspector::hasSessions(*a.dev));
  advance(530s, 10000ms);
  EXPECT_TRUE(DeviceInspector::hasSessions(*a.dev));
  // Well past 540 s after the last handshake (a late keepalive may have let b start one more early on).
  advance(200s, 10000ms);
  EXPECT_TRUE(eventually([&] { return !DeviceInspector::hasSessions(*a.dev) && !DeviceInspector::hasSessions(*b.dev); }));
  EXPECT_EQ(DeviceInspector::indices(*a.dev), 0u);
  EXPECT_EQ(DeviceInspector::indices(*b.dev), 0u);
}

TEST_F(DeviceTest, CookieRoundTripUnderLoad) {
  DeviceOptions loaded;
  loaded.underLoadQueue = 0;  // every handshake message counts as load
  Node a = node("10.0.0.1", "10.9.0.1"), b = node("10.0.0.2", "10.9.0.2", loaded);
  peer(a, b, "10.9.0.2/32");
  peer(b, a, "10.9.0.1/32");
  a.send(packet(a, b, "busy?"));
  ASSERT_TRUE(eventually([&] { return net->count(b.endpoint(), CookieReply) == 1; }));
  EXPECT_EQ(net->count(b.endpoint(), Response), 0u);
  EXPECT_FALSE(b.received(50ms));
  advance(6s);
  auto got = b.received();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, packet(a, b, "busy?"));
  auto log = net->log();
  std::vector<Wire> inits;
  for (auto& w : log)
    if (w.data[0] == Initiation) inits.push_back(w);
  ASSERT_EQ(inits.size(), 2u);
  auto mac2 = [](const Wire& w) { return std::vector<uint8_t>(w.data.end() - 16, w.data.end()); };
  EXPECT_EQ(mac2(inits[0]), std::vector<uint8_t>(16, 0));
  EXPECT_NE(mac2(inits[1]), std::vector<uint8_t>(16, 0));
}

TEST_F(DeviceTest, AllowedIpsRouteOutAndFilterIn) {
  Node a = node("10.0.0.1", "10.9.0.1"), b = node("10.0.0.2", "10.9.0.2"), c = node("10.0.0.3", "10.9.0.3");
  peer(a, b, "10.9.0.2/32");
  peer(a, c, "10.9.0.3/32");
  peer(b, a, "10.9.0.0/24");
  peer(c, a, "10.9.0.1/32");
  expectDelivered(a, b, "to b");
  expectDelivered(a, c, "to c");
  // A device handles packets in the order they came, each way: once the packet sent after another has
  // arrived, the first one was dealt with.
  // Nobody owns 10.9.0.4: nothing is sent for it.
  net->clearLog();
  a.send(ipv4Packet("10.9.0.1", "10.9.0.4", "nobody"));
  expectDelivered(a, b, "after");
  auto log = net->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].to, b.endpoint());
  // b claims to be c: a drops it.
  b.send(ipv4Packet("10.9.0.3", "10.9.0.1", "spoofed"));
  expectDelivered(b, a, "honest");
  // Nothing else arrived anywhere.
  for (Node* n : {&a, &b, &c}) EXPECT_FALSE(n->received(0ms)) << n->tunnelIp;
}

}  // namespace
}  // namespace tormel::wireguard

namespace tormel::wireguard {
namespace {

TEST_F(DeviceTest, NewListenPortWhileUpAndThePeerFollows) {
  Node a = node("10.0.0.1", "10.9.0.1"), b = node("10.0.0.2", "10.9.0.2");
  peer(a, b, "10.9.0.2/32");
  peer(b, a, "10.9.0.1/32");
  expectDelivered(a, b, "x");
  // Each change replaces the receiving threads: the old ones are joined, not left behind.
  for (int port : {45676, 45677, 45678}) {
    ASSERT_TRUE(b.dev->ipcSet("listen_port=" + std::to_string(port) + "\n"));
    EXPECT_EQ(DeviceInspector::receiverThreads(*b.dev), DeviceInspector::threadsEachWay(*b.dev));  // one socket
  }
  EXPECT_EQ(b.get()["listen_port"], "45678");
  EXPECT_EQ(b.endpoint().port, 45678);
  // a still writes to the old port until b speaks from the new one.
  expectDelivered(b, a, "from my new port");
  EXPECT_EQ(a.get()["endpoint"], b.endpoint().toString());
  expectDelivered(a, b, "found you");
}

}  // namespace
}  // namespace tormel::wireguard
