// Malformed, forged and replayed messages of every type are dropped quietly and the session goes on.
#include "wireguard/device_fixture.h"

namespace tormel::wireguard {
namespace {

using Msg = std::vector<uint8_t>;

// Random content behind a valid type byte and zero reserved bytes, so a receiver has to look past
// the first four bytes to refuse it. n must be at least 4.
Msg randomMsg(size_t n, uint8_t type) {
  Msg m(n);
  randomBytes(m.data(), n);
  m[0] = type;
  m[1] = m[2] = m[3] = 0;
  return m;
}

// MACs as a sender that knows the receiver's public key would add them.
Msg withMac1(Msg m, const PublicKey& receiver) {
  CookieGenerator g;
  g.init(receiver);
  g.addMacs(m, TimePoint{}, std::chrono::milliseconds(0));
  return m;
}

// Works on its own copy, so the captured message stays intact for the other cases.
Msg flip(Msg m, size_t at) {
  m[at] ^= 0x01;
  return m;
}

// Cuts the tail when n is smaller and pads with zeros when it is larger.
Msg resize(Msg m, size_t n) {
  m.resize(n, 0);
  return m;
}

// Sets up a live session between two nodes, captures real traffic from it, derives bad messages
// from the captures and delivers them to b. Afterwards b must have passed nothing to its tunnel,
// answered nothing and logged nothing, and the session must still carry data both ways.
TEST_F(DeviceTest, MalformedAndReplayedMessagesAreDroppedQuietly) {
  Node a = node("10.0.0.1", "10.9.0.1"), b = node("10.0.0.2", "10.9.0.2");
  peer(a, b, "10.9.0.2/32");
  peer(b, a, "10.9.0.1/32");
  expectDelivered(a, b, "first");
  expectDelivered(b, a, "reply");
  expectDelivered(a, b, "captured");

  Msg initiation, transport;
  // Later matches overwrite earlier ones, so the newest of each kind is kept. The size test skips
  // transport messages without content.
  for (auto& w : net->log()) {
    if (w.from != a.endpoint()) continue;
    if (w.data[0] == Initiation) initiation = w.data;
    if (w.data[0] == Transport && w.data.size() > TransportMinSize) transport = w.data;
  }
  ASSERT_EQ(initiation.size(), InitiationSize);
  ASSERT_FALSE(transport.empty());
  uint32_t bIndex = readLe32(transport.data() + 4);  // b's index of the live session

  // A message encrypted under the live session whose content is not a valid IP packet.
  auto sealed = [&](Msg inner) {
    // Uses a's own current keypair, so the message authenticates at b and the check of the inner
    // packet is what has to refuse it. The shared_ptr keeps the keypair alive after both locks are
    // released.
    auto& impl = DeviceInspector::impl(*a.dev);
    std::shared_ptr<Keypair> kp;
    {
      std::shared_lock lk(impl.mu);
      std::lock_guard pl(impl.peers[0]->mu);
      kp = impl.peers[0]->current;
    }
    // Taking the number from the session's own counter keeps it unique: b has not seen it, and a's
    // later sends continue after it.
    uint64_t counter = kp->sendCounter.fetch_add(1);
    Msg m(TransportHeaderSize + inner.size() + TagSize);
    m[0] = Transport;
    writeLe32(m.data() + 4, kp->remoteIndex);
    writeLe64(m.data() + 8, counter);
    crypto::seal(m.data() + TransportHeaderSize, kp->sendKey.data(), counter, inner.data(), inner.size(), {});
    return m;
  };
  Msg knownIndexResponse = withMac1(randomMsg(ResponseSize, Response), b.pub);
  writeLe32(knownIndexResponse.data() + 8, bIndex);
  // Writing the index changed bytes that mac1 covers, so the MACs are computed again. Without this
  // the message would fail as a bad mac1 and never test the live index.
  knownIndexResponse = withMac1(knownIndexResponse, b.pub);
  Msg knownIndexCookie = randomMsg(CookieReplySize, CookieReply);
  writeLe32(knownIndexCookie.data() + 4, bIndex);
  // The largest 64-bit counter, put on an otherwise genuine message.
  Msg farCounter = transport;
  writeLe64(farCounter.data() + 8, ~uint64_t(0));
  Msg ipv4TooLong = ipv4Packet("10.9.0.1", "10.9.0.2", "short");
  // Byte 3 is the low byte of the IPv4 total length, so the header now claims 200 bytes, more than
  // are sealed.
  ipv4TooLong[3] = 200;

  struct Case {
    std::string name;
    Msg msg;
    bool fromPeer = true;  // else from a stranger's address
  };
  // The sealed messages are encrypted while this list is built and take their counters in list
  // order. Their contents aim at separate checks in packetAddrs: 0x70 is version 7, 200 exceeds
  // the bytes present, and thirty bytes of 0x60 claim version 6 but fall short of its 40-byte
  // header.
  std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", {Initiation}},
      {"type 0", randomMsg(InitiationSize, 0)},
      {"type 5", randomMsg(64, 5)},
      {"type 255", randomMsg(148, 255)},
      {"reserved bytes set", [&] { auto m = initiation; m[2] = 1; return m; }()},
      {"initiation short", resize(initiation, InitiationSize - 1)},
      {"initiation long", resize(initiation, InitiationSize + 1)},
      {"initiation bad mac1", flip(initiation, InitiationSize - 20)},
      {"initiation forged with good mac1", withMac1(randomMsg(InitiationSize, Initiation), b.pub), false},
      {"initiation replayed", initiation},
      {"initiation replayed from elsewhere", initiation, false},
      {"response short", resize(knownIndexResponse, ResponseSize - 1)},
      {"response long", resize(knownIndexResponse, ResponseSize + 1)},
      {"response unknown index", withMac1(randomMsg(ResponseSize, Response), b.pub)},
      {"response bad mac1", flip(knownIndexResponse, ResponseSize - 30)},
      {"response for a live session", knownIndexResponse},
      {"cookie short", resize(knownIndexCookie, CookieReplySize - 1)},
      {"cookie long", resize(knownIndexCookie, CookieReplySize + 1)},
      {"cookie unknown index", randomMsg(CookieReplySize, CookieReply)},
      {"cookie forged for a live index", knownIndexCookie},
      {"transport header only", resize(transport, TransportHeaderSize)},
      {"transport short", resize(transport, TransportMinSize - 1)},
      {"transport unknown index", randomMsg(transport.size(), Transport)},
      {"transport bad tag", flip(transport, transport.size() - 1)},
      {"transport bad ciphertext", flip(transport, TransportHeaderSize)},
      {"transport replayed", transport},
      {"transport replayed from elsewhere", transport, false},
      {"transport counter past the limit", farCounter},
      {"transport truncated tail", resize(transport, transport.size() - 1)},
      {"sealed: not IP", sealed({0x70, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19})},
      {"sealed: IPv4 longer than sent", sealed(ipv4TooLong)},
      {"sealed: IPv6 header cut", sealed(Msg(30, 0x60))},
      {"sealed: source not allowed", sealed(ipv4Packet("10.9.0.77", "10.9.0.2", "spoof"))},
  };
  Endpoint stranger = *Endpoint::parse("10.0.0.66:4444");
  // Taken before the bad messages go out, because the genuine handshake has already added to this
  // count.
  size_t responses = net->count(b.endpoint(), Response);
  for (const auto& c : cases) {
    // Sealed messages go once: a second copy would carry a used counter and be dropped as a
    // replay, whatever its content.
    for (int i = 0; i < (c.name.starts_with("sealed") ? 1 : 50); ++i)
      net->deliver(c.fromPeer ? a.endpoint() : stranger, b.endpoint(), c.msg);
  }
  // This wait comes first, as it also gives b time to work through the messages before the counts
  // below are read.
  EXPECT_FALSE(b.received(200ms)) << "a bad message reached the tunnel";
  EXPECT_EQ(net->count(b.endpoint(), Response), responses) << "a replayed or forged initiation was answered";
  EXPECT_EQ(net->count(b.endpoint(), CookieReply), 0u);
  EXPECT_EQ(b.logCount(), 0u);
  // The session was not disturbed, and b still answers at a's real address.
  expectDelivered(a, b, "still here");
  expectDelivered(b, a, "and back");
  // Messages from the stranger's address must not have moved the endpoint b holds for a.
  EXPECT_EQ(b.get()["endpoint"], a.endpoint().toString());
}

}  // namespace
}  // namespace tormel::wireguard
