// Who owns the client end of a loopback connection, asked of the kernel both ways Linux offers.
#include "base/tcp_owner_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/held_socket.h"
#include "base/socket_as.h"

namespace tormel {
namespace {

using Lookup = std::optional<linuxtcp::TcpSocket> (*)(const TcpEndpoint&, const TcpEndpoint&);

// The client's socket is made and held by a process of another user and connected to a listener of
// root's; each table names that user for the client's end and root for the server's, by the exact pair
// of ends. The server's end is this process's own socket, which is no caller. Once the client has
// closed its socket, the kernel still lists what is left of it, but under user 0: that is nobody, never
// root.
TEST(TcpOwner, TheClientsEndNamesItsUserUntilItIsClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's socket";
  constexpr uid_t kUser = 41001;
  const std::pair<const char*, Lookup> lookups[] = {{"netlink", &linuxtcp::byDiag},
                                                    {"/proc tables", &linuxtcp::inProcTables}};
  for (const auto& c : kLoopbackKinds) {
    SCOPED_TRACE(c.name);
    LoopbackListener listener(c);
    ASSERT_TRUE(listener) << std::strerror(errno);
    const Sockaddr& to = listener.to;
    HeldSocket client(kUser, kUser, to.get(), to.len);
    ASSERT_TRUE(client);
    Fd conn(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn);
    Sockaddr mine, theirs;
    ASSERT_EQ(::getsockname(conn.get(), mine.get(), &mine.len), 0);
    ASSERT_EQ(::getpeername(conn.get(), theirs.get(), &theirs.len), 0);
    const TcpEndpoint server = endpointOf(mine.addr), peer = endpointOf(theirs.addr);
    // Ends no connection has, though a listener has the first: asked for them, the kernel answers
    // with the listener, which must not count.
    const TcpEndpoint nobody{server.address, server.port}, nowhere{server.address, 1};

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
    const Context bg = Context::background();
    EXPECT_EQ(tcpClientOwner(bg, peer, server), kUser);
    EXPECT_EQ(tcpClientOwner(bg, server, peer), std::nullopt);
    EXPECT_EQ(tcpClientOwner(bg, nobody, nowhere), std::nullopt);

    client.stop();
    for (const auto& [how, lookup] : lookups) {
      SCOPED_TRACE(how);
      auto remnant = lookup(peer, server);
      ASSERT_TRUE(remnant);
      EXPECT_EQ(remnant->inode, 0u);
    }
    EXPECT_EQ(tcpClientOwner(bg, peer, server), std::nullopt);
  }
}

// A connection this process made to itself, as through its own local proxy, has no caller behind it,
// whichever user the kernel says made the socket.
TEST(TcpOwner, AClientSocketOfThisProcessIsNobody) {
  struct Case {
    const char* name;
    uid_t user;
  } cases[] = {{"made here", ::geteuid()}, {"made by another user and handed here", 41001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.user != ::geteuid() && ::geteuid() != 0) continue;  // needs root to make another user's socket
    LoopbackListener listener(kLoopbackKinds[0]);
    ASSERT_TRUE(listener) << std::strerror(errno);
    const Sockaddr& at = listener.to;
    Fd client = c.user == ::geteuid() ? Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
                                      : socketAs(c.user, c.user, AF_INET);
    ASSERT_TRUE(client);
    ASSERT_EQ(::connect(client.get(), at.get(), at.len), 0) << std::strerror(errno);
    Sockaddr mine;
    ASSERT_EQ(::getsockname(client.get(), mine.get(), &mine.len), 0);
    const TcpEndpoint peer = endpointOf(mine.addr), server = endpointOf(at.addr);

    // The kernel knows the socket and its maker...
    auto s = linuxtcp::byDiag(peer, server);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->uid, c.user);
    EXPECT_NE(s->inode, 0u);
    // ...but this process holds it.
    EXPECT_EQ(tcpClientOwner(Context::background(), peer, server), std::nullopt);
  }
}

}  // namespace
}  // namespace tormel
