// Dials by name: the lookup goes to the stack's DNS servers through the stack (a DNS server of the
// test's own on the kernel's side of testpeer.h answers), with its checks and time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "netstack/testpeer.h"

namespace tormel::netstack {
namespace {

constexpr uint16_t kA = 1, kCname = 5, kAAAA = 28;

// Puts the high byte first, the order DNS messages use: 0x8183 becomes the bytes 81 83. The braces
// build the string from two chars, so a zero byte is kept.
std::string u16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// Writes each label behind a length byte and ends with the empty root label: "plain.test" becomes
// 5 "plain" 4 "test" 0. An empty name gives the zero byte alone. Lengths are not checked, so
// callers must pass labels of at most 63 bytes.
std::string encodeName(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    // The last label has no dot after it. Taking the end of the text instead moves start past the
    // size, which ends the loop.
    if (dot == std::string::npos) dot = name.size();
    out += static_cast<char>(dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

struct Query {
  uint16_t id = 0;
  std::string name;
  uint16_t type = 0;
};

// For a CNAME, data holds a dotted name that answer() encodes; for the other types it is the raw
// bytes of the address.
struct RR {
  std::string name;
  uint16_t type;
  std::string data;
};

// An answer with the header, question and records given, so a test can also forge one.
std::string answer(uint16_t id, const std::string& qname, uint16_t qtype, const std::vector<RR>& rrs, int rcode = 0) {
  // 0x8180 marks a response with recursion desired and available, and rcode fills the low bits: 3,
  // for an unknown name, gives 0x8183. The counts that follow announce one question, the given
  // records, and no authority or additional records.
  std::string m = u16(id) + u16(static_cast<uint16_t>(0x8180 | rcode)) + u16(1) + u16(static_cast<uint16_t>(rrs.size())) +
                  u16(0) + u16(0);
  m += encodeName(qname) + u16(qtype) + u16(1);
  for (const auto& rr : rrs) {
    std::string data = rr.type == kCname ? encodeName(rr.data) : rr.data;
    // The length 4 is explicit because the literal begins with a zero byte, at which a plain C
    // string would end. The four bytes are a TTL of 60 seconds.
    m += encodeName(rr.name) + u16(rr.type) + u16(1) + std::string("\0\0\0\x3c", 4) +
         u16(static_cast<uint16_t>(data.size())) + data;
  }
  return m;
}

std::string addrBytes(const char* text) {
  auto a = ip(text);
  return std::string(reinterpret_cast<const char*>(a.bytes().data()), a.is4() ? 4 : 16);
}

std::optional<Query> parseQuery(const std::string& m) {
  // The shortest possible question takes 17 bytes: 12 of header, 1 for the root name, 2 of type
  // and 2 of class.
  if (m.size() < 17) return std::nullopt;
  Query q;
  q.id = static_cast<uint16_t>(static_cast<uint8_t>(m[0]) << 8 | static_cast<uint8_t>(m[1]));
  size_t i = 12;
  // Walks the labels after the 12-byte header up to the zero byte. A length that points past the
  // end is harmless here: substr cuts the label short, i lands beyond the message and the check
  // below rejects it.
  while (i < m.size() && m[i] != 0) {
    size_t len = static_cast<uint8_t>(m[i]);
    if (!q.name.empty()) q.name += '.';
    q.name += m.substr(i + 1, len);
    i += len + 1;
  }
  // i stands on the zero byte and the type is in the two bytes after it. For "plain.test" i is 12
  // + 6 + 5 = 23, so the type is read from 24 and 25.
  if (i + 3 > m.size()) return std::nullopt;
  q.type = static_cast<uint16_t>(static_cast<uint8_t>(m[i + 1]) << 8 | static_cast<uint8_t>(m[i + 2]));
  return q;
}

// The zone the test server answers from.
std::vector<std::string> respond(const Query& q) {
  // bad goes into the forged records only. No web server of these tests listens there, so a dial
  // that believed a forgery could not read the expected "hi".
  std::string a4 = addrBytes("10.77.0.1"), a6 = addrBytes("fd77::1"), bad = addrBytes("10.77.0.66");
  const std::string& mine = q.type == kAAAA ? a6 : a4;
  if (q.name == "plain.test") return {answer(q.id, q.name, q.type, {{q.name, q.type, mine}})};
  if (q.name == "alias.test")
    return {answer(q.id, q.name, q.type, {{q.name, kCname, "target.test"}, {"target.test", q.type, mine}})};
  if (q.name == "forged.test")
    // Someone else's answers first: another query's ID, then another question. Only the third is ours.
    return {answer(static_cast<uint16_t>(q.id ^ 0x5a5a), q.name, q.type, {{q.name, kA, bad}}),
            answer(q.id, "other.test", q.type, {{"other.test", kA, bad}}),
            answer(q.id, q.name, q.type, {{q.name, q.type, mine}})};
  if (q.name == "missing.test") return {answer(q.id, q.name, q.type, {}, 3)};
  if (q.name == "loopback.test")
    return {answer(q.id, q.name, q.type, {{q.name, q.type, addrBytes(q.type == kAAAA ? "::ffff:127.0.0.1" : "127.0.0.1")}})};
  if (q.name == "mixed.test")  // a local address first, then one that is not
    return {answer(q.id, q.name, q.type, {{q.name, kA, a4}, {q.name, kA, addrBytes("198.51.100.1")}})};
  return {};  // silence
}

// A UDP server with one thread that parses each query, records it and sends whatever respond()
// gives for it. The query is recorded before the replies leave, so a test whose dial got an answer
// also finds the query that led to it.
class DnsServer {
 public:
  explicit DnsServer(const char* host) {
    socklen_t len;
    auto ss = sockAddr(host, 53, len);
    fd_ = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0)
      throw std::runtime_error(std::string("bind dns: ") + std::strerror(errno));
    thread_ = std::thread([this] {
      char buf[2048];
      for (;;) {
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        // This is the way out of the thread: the destructor's shutdown makes the blocked recvfrom
        // return.
        if (n <= 0) return;
        auto q = parseQuery(std::string(buf, static_cast<size_t>(n)));
        if (!q) continue;
        {
          std::lock_guard lk(mu_);
          queries_.push_back(*q);
        }
        // The replies leave from the bound socket, so they carry the address and port 53 that were
        // asked, as the resolver's check of the sender requires.
        for (const auto& m : respond(*q)) ::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~DnsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The join comes before the close, so the thread cannot be left reading from a descriptor
    // number that has been given to something else.
    thread_.join();
    ::close(fd_);
  }
  std::vector<Query> queries() {
    // The thread may still be adding queries, so the caller gets a copy made under the lock.
    std::lock_guard lk(mu_);
    return queries_;
  }

 private:
  int fd_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Query> queries_;
};

TEST(Resolver, DialsByName) {
  REQUIRE_KERNEL_PEER();
  struct Case {
    std::string name;
    std::vector<net::IPAddr> local, dns;
    std::string host;
    std::chrono::milliseconds dnsTimeout;
    std::string want;      // "hi", or a part of the error's text
    uint16_t askedType;    // the only query type the server may see (0: no query at all)
  } cases[] = {
      {"an A record", {ip("10.77.0.2")}, {ip("10.77.0.1")}, "plain.test", 2000ms, "hi", kA},
      {"a CNAME chain", {ip("10.77.0.2")}, {ip("10.77.0.1")}, "alias.test", 2000ms, "hi", kA},
      {"forged answers are ignored", {ip("10.77.0.2")}, {ip("10.77.0.1")}, "forged.test", 2000ms, "hi", kA},
      {"an unknown name", {ip("10.77.0.2")}, {ip("10.77.0.1")}, "missing.test", 2000ms,
       "dial tcp missing.test:7010 : résolution de \"missing.test\" : nom introuvable", kA},
      // 10.77.0.9 is nobody: after its time-out the next server is asked.
      {"a silent first server", {ip("10.77.0.2")}, {ip("10.77.0.9"), ip("10.77.0.1")}, "plain.test", 200ms, "hi", kA},
      {"only silent servers", {ip("10.77.0.2")}, {ip("10.77.0.9")}, "plain.test", 100ms, "ne répondent pas", 0},
      {"an IPv6 tunnel asks for AAAA", {ip("fd77::2")}, {ip("fd77::1")}, "plain.test", 2000ms, "hi", kAAAA},
      {"no DNS server", {ip("10.77.0.2")}, {}, "plain.test", 2000ms, "le tunnel n'a pas de serveur DNS", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.dnsTimeout = c.dnsTimeout;
    KernelLink link(c.local, c.dns, opts);
    // Both DNS servers run in every row, whatever the tunnel's family, so a query that went to the
    // other one would be seen too.
    DnsServer dns4("10.77.0.1"), dns6("fd77::1");
    KernelServer web4("10.77.0.1", 7010, [](int fd) { (void)!::write(fd, "hi", 2); });
    KernelServer web6("fd77::1", 7010, [](int fd) { (void)!::write(fd, "hi", 2); });
    auto [ctx, cancel] = withTimeout(Context::background(), 5s);
    auto conn = dialWait(*link.net, c.host + ":7010", ctx);
    if (c.want == "hi") {
      ASSERT_TRUE(conn) << conn.error().text();
      EXPECT_EQ(readAll(**conn).value_or("error"), "hi");
    } else {
      ASSERT_FALSE(conn);
      EXPECT_NE(conn.error().text().find(c.want), std::string::npos) << conn.error().text();
    }
    auto queries = dns4.queries();
    for (auto& q : dns6.queries()) queries.push_back(q);
    if (c.askedType) {
      EXPECT_FALSE(queries.empty()) << "the answer did not come from the tunnel's server";
    }
    for (auto& q : queries) {
      EXPECT_EQ(q.name, c.host);
      EXPECT_EQ(q.type, c.askedType) << "a query for a family the tunnel has no address of";
    }
  }
}

// A handle that may not lead to a local destination judges the addresses a name resolves to: the local
// ones are never dialled, and a name with nothing else is refused; the plain handle reaches them.
TEST(Resolver, RemoteOnlyJudgesWhatANameResolvesTo) {
  REQUIRE_KERNEL_PEER();
  struct Case {
    std::string name;
    std::vector<net::IPAddr> local, dns;
    std::string address;
    bool reached;  // through the handle that refuses local destinations
  } cases[] = {
      {"a name of a private address", {ip("10.77.0.2")}, {ip("10.77.0.1")}, "plain.test:7010", false},
      {"a name of the loopback address", {ip("10.77.0.2")}, {ip("10.77.0.1")}, "loopback.test:7010", false},
      {"a name of a mapped loopback address", {ip("fd77::2")}, {ip("fd77::1")}, "loopback.test:7010", false},
      {"a literal private address", {ip("10.77.0.2")}, {ip("10.77.0.1")}, "10.77.0.1:7010", false},
      {"a name of a local and another address", {ip("10.77.0.2")}, {ip("10.77.0.1")}, "mixed.test:7010", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelLink link(c.local, c.dns);
    DnsServer dns4("10.77.0.1"), dns6("fd77::1");
    // Counts the connections accepted at the private address. It is atomic because the server's
    // handler raises it outside the test's own flow.
    std::atomic<int> atLocal{0};
    KernelServer local("10.77.0.1", 7010, [&](int fd) {
      ++atLocal;
      (void)!::write(fd, "local", 5);
    });
    // The only address of mixed.test that the restricted handle may dial, so reading "remote"
    // shows that the first record was skipped and not just that the dial succeeded.
    KernelServer remote("198.51.100.1", 7010, [](int fd) { (void)!::write(fd, "remote", 6); });
    auto conn = dialWait(*link.net->remoteOnly(), c.address);
    if (c.reached) {
      ASSERT_TRUE(conn) << conn.error().text();
      EXPECT_EQ(readAll(**conn).value_or("error"), "remote");
    } else {
      ASSERT_FALSE(conn);
      EXPECT_TRUE(conn.error().is(net::ErrLocalRefused)) << conn.error().text();
      EXPECT_EQ(conn.error().text(), "dial tcp " + c.address + " : destination locale refusée");
    }
    // Must come before the plain dial below, which reaches the same server and raises the count.
    EXPECT_EQ(atLocal.load(), 0) << "a local address was dialled";
    if (c.address != "loopback.test:7010") {
      auto plain = dialWait(*link.net, c.address);
      ASSERT_TRUE(plain) << plain.error().text();
      EXPECT_EQ(readAll(**plain).value_or("error"), "local");
    }
  }
}

TEST(Resolver, CancelledLookupEndsAtOnce) {
  REQUIRE_KERNEL_PEER();
  Options opts;
  // Longer than the 3 s waits below, so an outcome that arrives within them cannot be due to the
  // DNS time-out.
  opts.dnsTimeout = 5000ms;
  KernelLink link({ip("10.77.0.2")}, {ip("10.77.0.1")}, opts);
  DnsServer dns("10.77.0.1");
  auto [ctx, cancel] = withCancel(Context::background());
  Outcome<Result<net::AsyncConnPtr>> o;
  auto start = std::chrono::steady_clock::now();
  link.net->asyncDial(ctx, "tcp", "silent.test:80", o.cb());
  cancel();
  auto r = o.wait(3s);
  ASSERT_TRUE(r.has_value()) << "the dial waited for the DNS time-out";
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is(ErrCanceled)) << r->error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // The tunnel going down ends a lookup too.
  Outcome<Result<net::AsyncConnPtr>> o2;
  // This context is never cancelled, so what ends the dial is the close below: it shuts the stack
  // down, which cancels the dials in progress with ErrTunnelClosed.
  link.net->asyncDial(Context::background(), "tcp", "silent.test:80", o2.cb());
  link.device->close();
  auto r2 = o2.wait(3s);
  ASSERT_TRUE(r2.has_value());
  ASSERT_FALSE(*r2);
  EXPECT_TRUE(r2->error().is(net::ErrTunnelClosed)) << r2->error().text();
}

}  // namespace
}  // namespace tormel::netstack
