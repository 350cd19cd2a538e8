// Who owns the client end of a loopback connection, asked of the kernel both ways Linux offers.
#include "base/tcp_owner_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/socket_as.h"

namespace tormel {
namespace {

struct Sockaddr {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&addr); }
};

Sockaddr ip(int family, const char* text, uint16_t port) {
  Sockaddr a;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, text, &in->sin_addr), 1) << text;
    a.len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    a.len = sizeof *in6;
  }
  return a;
}

TcpEndpoint endpointOf(const Sockaddr& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return {text, ntohs(in->sin_port)};
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.addr);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return {text, ntohs(in6->sin6_port)};
}

using Lookup = std::optional<linuxtcp::TcpSocket> (*)(const TcpEndpoint&, const TcpEndpoint&);

// The client's socket is made by another user and connected to a listener of root's; each table
// names that user for the client's end and root for the server's, by the exact pair of ends. Once
// the client has closed its socket, the kernel still lists what is left of it, but under user 0: that
// is nobody, never root.
TEST(TcpOwner, TheClientsEndNamesItsUserUntilItIsClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's socket";
  constexpr uid_t kUser = 41001;
  struct Case {
    const char* name;
    int listenFamily;
    const char* listenAt;
    int clientFamily;
    const char* connectTo;
  } cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
      {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
      // A dual-stack listener sees an IPv4 client in its IPv4-mapped form.
      {"IPv4 on a dual-stack listener", AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
  };
  const std::pair<const char*, Lookup> lookups[] = {{"netlink", &linuxtcp::byDiag},
                                                    {"/proc tables", &linuxtcp::inProcTables}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd listener(::socket(c.listenFamily, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    Sockaddr at = ip(c.listenFamily, c.listenAt, 0);
    ASSERT_EQ(::bind(listener.get(), at.get(), at.len), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    ASSERT_EQ(::getsockname(listener.get(), at.get(), &at.len), 0);
    const uint16_t port = endpointOf(at).port;

    Fd client = socketAs(kUser, kUser, c.clientFamily);
    ASSERT_TRUE(client);
    Sockaddr to = ip(c.clientFamily, c.connectTo, port);
    ASSERT_EQ(::connect(client.get(), to.get(), to.len), 0) << std::strerror(errno);
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn);
    Sockaddr mine, theirs;
    ASSERT_EQ(::getsockname(conn.get(), mine.get(), &mine.len), 0);
    ASSERT_EQ(::getpeername(conn.get(), theirs.get(), &theirs.len), 0);
    const TcpEndpoint server = endpointOf(mine), peer = endpointOf(theirs);
    // Ends no connection has, though a listener has the first: asked for them, the kernel answers
    // with the listener, which must not count.
    const TcpEndpoint nobody{server.address, port}, nowhere{server.address, 1};

    for (const auto& [how, lookup] : lookups) {
      SCOPED_TRACE(how);
      auto clientEnd = lookup(peer, server), serverEnd = lookup(server, peer);
      ASSERT_TRUE(clientEnd);
      EXPECT_EQ(clientEnd->uid, kUser);
      EXPECT_NE(clientEnd->inode, 0u);
      ASSERT_TRUE(serverEnd);
      EXPECT_EQ(serverEnd->uid, 0u);
      EXPECT_FALSE(lookup(nobody, nowhere));
      EXPECT_FALSE(lookup({"not an address", peer.port}, server));
    }
    EXPECT_EQ(tcpClientOwner(peer, server), kUser);
    EXPECT_EQ(tcpClientOwner(server, peer), 0u);
    EXPECT_EQ(tcpClientOwner(nobody, nowhere), std::nullopt);

    client.reset();
    for (const auto& [how, lookup] : lookups) {
      SCOPED_TRACE(how);
      auto remnant = lookup(peer, server);
      ASSERT_TRUE(remnant);
      EXPECT_EQ(remnant->inode, 0u);
    }
    EXPECT_EQ(tcpClientOwner(peer, server), std::nullopt);
  }
}

}  // namespace
}  // namespace tormel
