/*
 * Tests joining and cutting of TCP packets against a separate, simple checksum. tcp builds single
 * valid packets, stream strings them into a flow, and spans gives the views that plan and coalesce
 * take. The main test goes full circle: plan, coalesce, rebuild the large packet, segment it and
 * compare bytes. The others feed hand-made headers to segments and segment, or packet lists to
 * plan, and check counts and refusals.
 */
#include "wireguard/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tormel::wireguard::offload {
namespace {

using Packet = std::vector<uint8_t>;

// Plain RFC 1071 checksum, written independently of the code under test.
uint16_t naiveChecksum(const std::vector<uint8_t>& data) {
  // Run over data that includes a correct checksum field, this returns 0, which is how the
  // validity helpers use it. An odd last byte is padded with a zero.
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    uint16_t word = uint16_t(data[i] << 8) | (i + 1 < data.size() ? data[i + 1] : 0);
    sum += word;
    // One fold per word is enough: 0xffff + 0xffff = 0x1fffe folds to 0xffff.
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

bool tcpValid(const Packet& p) {
  bool v6 = (p[0] >> 4) == 6;
  size_t ipLen = v6 ? 40 : 20;
  size_t l4 = p.size() - ipLen;
  std::vector<uint8_t> pseudo;
  if (v6) {
    pseudo.assign(p.begin() + 8, p.begin() + 40);
    // The IPv6 pseudo-header has a 32-bit length, three zero bytes and protocol 6. The upper half
    // of the length is fixed at zero, so the segment must stay below 65536 bytes.
    pseudo.insert(pseudo.end(), {0, 0, uint8_t(l4 >> 8), uint8_t(l4), 0, 0, 0, 6});
  } else {
    pseudo.assign(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 6, uint8_t(l4 >> 8), uint8_t(l4)});
  }
  pseudo.insert(pseudo.end(), p.begin() + static_cast<long>(ipLen), p.end());
  return naiveChecksum(pseudo) == 0;
}

bool ipv4HeaderValid(const Packet& p) { return naiveChecksum({p.begin(), p.begin() + 20}) == 0; }

// seq and id are where stream starts counting. tcp takes its own values for both and reads only v6
// and srcLast from here.
struct Flow {
  bool v6 = false;
  uint32_t seq = 1000;
  uint16_t id = 77;
  uint8_t srcLast = 1;
};

// A TCP packet with a 12-byte timestamp option, valid checksums.
Packet tcp(const Flow& f, uint32_t seq, const std::string& payload, uint8_t flags = 0x10, uint16_t id = 0) {
  size_t ipLen = f.v6 ? 40 : 20, tcpLen = 32;
  Packet p(ipLen + tcpLen + payload.size());
  size_t total = p.size();
  if (f.v6) {
    p[0] = 0x60;
    p[4] = uint8_t((total - 40) >> 8), p[5] = uint8_t(total - 40);
    p[6] = 6, p[7] = 64;
    p[8] = 0xfd, p[23] = f.srcLast;
    p[24] = 0xfd, p[39] = 2;
  } else {
    p[0] = 0x45;
    p[2] = uint8_t(total >> 8), p[3] = uint8_t(total);
    p[4] = uint8_t(id >> 8), p[5] = uint8_t(id);
    p[6] = 0x40, p[8] = 64, p[9] = 6;
    p[12] = 10, p[15] = f.srcLast, p[16] = 10, p[19] = 2;
    // The checksum bytes are still zero here, as the sum requires; the TCP checksum further down
    // depends on the same order.
    uint16_t c = naiveChecksum({p.begin(), p.begin() + 20});
    p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
  }
  uint8_t* t = p.data() + ipLen;
  t[0] = 0x13, t[1] = 0x88, t[2] = 0xc3, t[3] = 0x50;
  t[4] = uint8_t(seq >> 24), t[5] = uint8_t(seq >> 16), t[6] = uint8_t(seq >> 8), t[7] = uint8_t(seq);
  t[8] = 0, t[9] = 0, t[10] = 0x12, t[11] = 0x34;  // ack
  // The header length is stored in 32-bit words in the high nibble: 32 / 4 = 8 gives 0x80.
  t[12] = uint8_t((tcpLen / 4) << 4);
  t[13] = flags;
  t[14] = 0x01, t[15] = 0xf5;  // window
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP timestamps
  t[24] = 0, t[25] = 0, t[26] = 0x10, t[27] = 0x20;
  std::memcpy(t + tcpLen, payload.data(), payload.size());
  std::vector<uint8_t> pseudo;
  size_t l4 = total - ipLen;
  if (f.v6) {
    pseudo.assign(p.begin() + 8, p.begin() + 40);
    pseudo.insert(pseudo.end(), {0, 0, uint8_t(l4 >> 8), uint8_t(l4), 0, 0, 0, 6});
  } else {
    pseudo.assign(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 6, uint8_t(l4 >> 8), uint8_t(l4)});
  }
  pseudo.insert(pseudo.end(), p.begin() + static_cast<long>(ipLen), p.end());
  uint16_t c = naiveChecksum(pseudo);
  t[16] = uint8_t(c >> 8), t[17] = uint8_t(c);
  return p;
}

std::string text(size_t n, char base) {
  std::string s(n, 'x');
  // The pattern repeats after 23 bytes, which divides neither 1348 nor 1400, so a payload cut at
  // the wrong place shows up in a comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + i % 23);
  return s;
}

// In-order segments of one flow: full-size ones, then a short last one with PSH.
std::vector<Packet> stream(const Flow& f, size_t mss, size_t count, size_t lastLen) {
  std::vector<Packet> out;
  uint32_t seq = f.seq;
  for (size_t i = 0; i < count; ++i) {
    bool last = i + 1 == count;
    std::string data = text(last ? lastLen : mss, char('a' + i % 5));
    // The identification rises by one per packet because segment numbers its output that way;
    // otherwise the round trip couldn't match byte for byte.
    out.push_back(tcp(f, seq, data, last ? 0x18 : 0x10, static_cast<uint16_t>(f.id + i)));
    seq += static_cast<uint32_t>(data.size());
  }
  return out;
}

std::vector<std::span<const uint8_t>> spans(const std::vector<Packet>& ps) {
  // These are views into ps, so the packets must outlive them.
  return {ps.begin(), ps.end()};
}

TEST(Offload, CoalescedRunSegmentsBackToTheSamePackets) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Flow f;
    f.v6 = v6;
    // Four packets of 1348 bytes and one of 200. The short one comes last, where plan still lets
    // it join.
    auto pkts = stream(f, 1348, 5, 200);
    auto runs = plan(spans(pkts));
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].count, 5u);
    std::vector<uint8_t> headers;
    VnetHdr h = coalesce(spans(pkts), headers);
    EXPECT_EQ(h.gsoType, v6 ? GsoTcpV6 : GsoTcpV4);
    EXPECT_EQ(h.gsoSize, 1348);
    EXPECT_EQ(h.flags, NeedsCsum);
    // What the kernel would read: the headers, then every payload.
    Packet super = headers;
    for (auto& p : pkts) super.insert(super.end(), p.begin() + h.hdrLen, p.end());
    if (!v6) {
      EXPECT_TRUE(ipv4HeaderValid(super));
    }
    ASSERT_EQ(segments(h, super), 5u);
    for (size_t i = 0; i < 5; ++i) {
      Packet out(2048);
      size_t n = segment(h, super, i, out);
      out.resize(n);
      // Equal bytes cover lengths, identification, sequence numbers, PSH and both checksums at
      // once, since tcp computed the originals with naiveChecksum.
      EXPECT_EQ(out, pkts[i]) << "segment " << i;
    }
  }
}

TEST(Offload, SegmentsAKernelSuperPacket) {
  // As the kernel hands it over: one big packet with a partial checksum and FIN|PSH on it.
  Flow f;
  std::string payload = text(4000, 'A');
  // 0x19 is FIN, PSH and ACK. The checksum that tcp leaves here doesn't affect the outcome, as
  // segment clears the field before summing.
  Packet super = tcp(f, 5000, payload, 0x19, 300);
  VnetHdr h;
  h.flags = NeedsCsum;
  h.gsoType = GsoTcpV4;
  h.gsoSize = 1400;
  h.hdrLen = 52;
  h.csumStart = 20;
  h.csumOffset = 16;
  // 4000 bytes at 1400 split into 1400, 1400 and 1200.
  ASSERT_EQ(segments(h, super), 3u);
  std::string joined;
  for (size_t i = 0; i < 3; ++i) {
    Packet out(2048);
    size_t n = segment(h, super, i, out);
    ASSERT_GT(n, 0u);
    out.resize(n);
    EXPECT_TRUE(ipv4HeaderValid(out)) << i;
    EXPECT_TRUE(tcpValid(out)) << i;
    EXPECT_EQ(size_t(out[2] << 8 | out[3]), n);
    EXPECT_EQ(out[4] << 8 | out[5], 300 + int(i));
    uint32_t seq = uint32_t(out[24]) << 24 | uint32_t(out[25]) << 16 | uint32_t(out[26]) << 8 | out[27];
    // The sequence numbers come out as 5000, 6400 and 7800.
    EXPECT_EQ(seq, 5000 + 1400 * i);
    EXPECT_EQ(out[33], i == 2 ? 0x19 : 0x10) << "FIN and PSH only on the last";
    joined.append(out.begin() + 52, out.end());
  }
  EXPECT_EQ(joined, payload);
  Packet none(64);
  // Index 3 would start at byte 4200 of 4000, so nothing is written.
  EXPECT_EQ(segment(h, super, 3, none), 0u);
}

TEST(Offload, CompletesPartialChecksums) {
  // A UDP packet with only the pseudo-header sum in its checksum field.
  Packet p = {0x45, 0, 0, 32, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
              0x30, 0x39, 0, 53, 0, 12, 0, 0, 'p', 'i', 'n', 'g'};
  // 17 is UDP, and 12 is its 8-byte header plus 4 bytes of payload. The sum goes in without the
  // complement, as a partial checksum does.
  uint16_t partial = fold(pseudoSum(p.data(), 17, 12));
  p[26] = uint8_t(partial >> 8), p[27] = uint8_t(partial);
  VnetHdr h;
  h.flags = NeedsCsum;
  h.csumStart = 20;
  h.csumOffset = 6;
  ASSERT_EQ(segments(h, p), 1u);
  Packet out(64);
  // segment finishes writing before resize changes the vector, so its view of out stays valid
  // while in use.
  out.resize(segment(h, p, 0, out));
  std::vector<uint8_t> pseudo = {10, 0, 0, 1, 10, 0, 0, 2, 0, 17, 0, 12};
  pseudo.insert(pseudo.end(), out.begin() + 20, out.end());
  EXPECT_EQ(naiveChecksum(pseudo), 0);
  // The field would end at 20 + 20 + 2 = 42 in a 32-byte packet.
  h.csumOffset = 20;  // past the end
  EXPECT_EQ(segments(h, p), 0u);
}

TEST(Offload, CopySumCopiesAndSumsLikeSumBytes) {
  std::vector<uint8_t> src(200);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t offset : {0, 1, 3, 8}) {
    // The lengths reach each loop of the sum and the odd tail: 101 is three 32-byte blocks, two
    // 2-byte words and one byte. Offsets 1 and 3 make the source unaligned.
    for (size_t n : {0, 1, 2, 7, 8, 31, 32, 33, 63, 64, 65, 101, 160}) {
      // The extra 0xee byte shows whether the copy writes past n.
      std::vector<uint8_t> dst(n + 1, 0xee);
      uint32_t got = copySum(dst.data(), src.data() + offset, n);
      EXPECT_EQ(fold(got), fold(sumBytes(src.data() + offset, n))) << offset << " " << n;
      // naiveChecksum returns the complement, and the XOR undoes it to get the bare sum.
      EXPECT_EQ(fold(got), naiveChecksum({src.begin() + long(offset), src.begin() + long(offset + n)}) ^ 0xffff)
          << offset << " " << n;
      EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + long(n), src.begin() + long(offset)));
      EXPECT_EQ(dst[n], 0xee) << "wrote past the end";
    }
  }
}

TEST(Offload, PlanKeepsApartWhatCannotJoin) {
  Flow f, other;
  other.srcLast = 9;
  auto s = stream(f, 1000, 3, 1000);
  Packet ack = tcp(f, 9999, "", 0x10);
  // Its sequence number, 4000, follows directly on the packet at 3000 it is paired with, so only
  // the checksum could keep them apart.
  Packet bad = tcp(f, f.seq + 3000, text(1000, 'q'));
  bad.back() ^= 1;  // checksum no longer matches
  Packet udp = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0, 1, 0, 2, 0, 8, 0, 0};
  struct Case {
    std::string name;
    std::vector<Packet> pkts;
    std::vector<size_t> runs;  // run lengths
  };
  auto at = [&](uint32_t seq, size_t len, uint8_t flags = 0x10) { return tcp(f, seq, text(len, 'k'), flags); };
  // In "short one closes", the 500 bytes at 2000 join the first packet but end the run, so the
  // packet at 2500 starts another although its number fits. In "longer than the first", 1000 bytes
  // exceed the 500 set by the first packet.
  std::vector<Case> cases = {
      {"in order", {at(1000, 1000), at(2000, 1000), at(3000, 400)}, {3}},
      {"gap", {at(1000, 1000), at(2500, 1000)}, {1, 1}},
      {"reordered", {at(2000, 1000), at(1000, 1000)}, {1, 1}},
      {"short one closes", {at(1000, 1000), at(2000, 500), at(2500, 500)}, {2, 1}},
      {"longer than the first", {at(1000, 500), at(1500, 1000)}, {1, 1}},
      {"push closes", {at(1000, 1000, 0x18), at(2000, 1000)}, {1, 1}},
      {"other flow", {s[0], tcp(other, 2000, text(1000, 'k'))}, {1, 1}},
      {"pure ack", {ack, ack}, {1, 1}},
      {"syn", {at(1000, 1000, 0x12), at(2000, 1000)}, {1, 1}},
      // Authenticated by the AEAD: not summed again (the kernel completes the coalesced packet's sum).
      {"bad checksum", {at(1000 + 2000, 1000), bad}, {2}},
      {"not tcp", {udp, udp}, {1, 1}},
  };
  for (const auto& c : cases) {
    std::vector<size_t> got;
    for (auto r : plan(spans(c.pkts))) got.push_back(r.count);
    EXPECT_EQ(got, c.runs) << c.name;
  }
  // Runs stop at 64 packets.
  auto many = stream(f, 100, 70, 100);
  auto runs = plan(spans(many));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].count, 64u);
}

TEST(Offload, MalformedSuperPacketsAreRefused) {
  Flow f;
  Packet p = tcp(f, 1, text(3000, 'z'));
  VnetHdr h;
  h.gsoType = GsoTcpV4;
  h.gsoSize = 0;
  EXPECT_EQ(segments(h, p), 0u);
  h.gsoSize = 1000;
  h.gsoType = GsoTcpV6;  // says v6, is v4
  EXPECT_EQ(segments(h, p), 0u);
  h.gsoType = 3;  // UDP: not asked for
  EXPECT_EQ(segments(h, p), 0u);
  h.gsoType = GsoTcpV4;
  // The IP header claims 3052 bytes, more than the 30 in the buffer.
  EXPECT_EQ(segments(h, std::span(p).first(30)), 0u);
  // Byte 32 is the TCP length byte, 20 + 12. 0x10 claims one word, 4 bytes, where 20 is the least.
  p[32] = 0x10;  // TCP header shorter than the minimum
  EXPECT_EQ(segments(h, p), 0u);
}

}  // namespace
}  // namespace tormel::wireguard::offload
