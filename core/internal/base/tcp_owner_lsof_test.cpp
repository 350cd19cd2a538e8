// Who holds the client end of a loopback connection, as lsof tells it: the real lsof of this machine,
// and a fake one for what a real one cannot be made to do on demand.
#include "base/tcp_owner_lsof.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "base/fake_runner.h"
#include "base/held_socket.h"

namespace tormel {
namespace {

using namespace std::chrono_literals;

// This process stands for the core: it holds the listener, the accepted sockets and a client socket of
// its own. Two users' clients are named; the core's own sockets, a client of root's, a closed one and a
// listener's end are nobody.
TEST(TcpOwnerLsof, TheRealLsofNamesTheUserHoldingTheClientsEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make other users' sockets and to see their processes";
  auto lsof = lookPath("lsof");
  ASSERT_TRUE(lsof) << "lsof is missing (scripts/setup.sh installs it): " << lsof.error().text();
  constexpr uid_t kAna = 41001, kBob = 41002;
  for (const auto& c : kLoopbackKinds) {
    SCOPED_TRACE(c.name);
    LoopbackListener listener(c);
    ASSERT_TRUE(listener) << std::strerror(errno);
    const Sockaddr& to = listener.to;

    // Each client's end as the server sees it, from the connection it accepts.
    std::vector<Fd> accepted;
    TcpEndpoint server;
    auto acceptOne = [&](TcpEndpoint& peer) {
      Fd conn(::accept(listener.fd.get(), nullptr, nullptr));
      ASSERT_TRUE(conn) << std::strerror(errno);
      ::fcntl(conn.get(), F_SETFD, FD_CLOEXEC);
      Sockaddr mine, theirs;
      ASSERT_EQ(::getsockname(conn.get(), mine.get(), &mine.len), 0);
      ASSERT_EQ(::getpeername(conn.get(), theirs.get(), &theirs.len), 0);
      server = endpointOf(mine.addr);
      peer = endpointOf(theirs.addr);
      accepted.push_back(std::move(conn));
    };
    TcpEndpoint ana, bob, root, closed, own;
    HeldSocket anas(kAna, kAna, to.get(), to.len);
    ASSERT_TRUE(anas);
    ASSERT_NO_FATAL_FAILURE(acceptOne(ana));
    HeldSocket bobs(kBob, kBob, to.get(), to.len);
    ASSERT_TRUE(bobs);
    ASSERT_NO_FATAL_FAILURE(acceptOne(bob));
    HeldSocket roots(0, 0, to.get(), to.len);
    ASSERT_TRUE(roots);
    ASSERT_NO_FATAL_FAILURE(acceptOne(root));
    HeldSocket gone(kAna, kAna, to.get(), to.len);
    ASSERT_TRUE(gone);
    ASSERT_NO_FATAL_FAILURE(acceptOne(closed));
    gone.stop();
    Fd mine = streamSocket(c.clientFamily);
    ASSERT_TRUE(mine);
    ASSERT_EQ(::connect(mine.get(), to.get(), to.len), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(acceptOne(own));

    auto owner = [&](const TcpEndpoint& client, const TcpEndpoint& remote) {
      return lsoftcp::clientOwner(Context::background(), execRunner(), *lsof, client, remote);
    };
    EXPECT_EQ(owner(ana, server), kAna);
    EXPECT_EQ(owner(bob, server), kBob);
    EXPECT_EQ(owner(own, server), std::nullopt);
    EXPECT_EQ(owner(root, server), std::nullopt);
    EXPECT_EQ(owner(closed, server), std::nullopt);
    // The core's accepted socket, its end first: its local end is the server's.
    EXPECT_EQ(owner(server, ana), std::nullopt);
    // The listener's end with a remote end no connection has.
    EXPECT_EQ(owner({server.address, server.port}, {server.address, 1}), std::nullopt);
  }
}

// Only a whole, successful answer names a user: any failure or odd line is nobody.
TEST(TcpOwnerLsof, OnlyAWholeAnswerNamesAUser) {
  const TcpEndpoint client{"127.0.0.1", 50000}, server{"127.0.0.1", 47321};
  const std::string self = std::to_string(::getpid());
  const std::string match = "n127.0.0.1:50000->127.0.0.1:47321\n";
  const std::string ana = "p4242\nu501\nf7\n" + match;
  struct Case {
    const char* name;
    RunResult answer;
    std::optional<uid_t> want;
  } cases[] = {
      {"the client's process", {.stdOut = ana}, 501},
      {"beside the other fields lsof may print",
       {.stdOut = "p4242\ng4242\nR1\ncclient\nu501\nLana\nf7\nau\nl \ntIPv4\nG0x2\nd0x1\no0t0\nPTCP\n" + match +
                  "TST=ESTABLISHED\nTQR=0\nTQS=0\n"},
       501},
      {"after the core's listener and accepted socket",
       {.stdOut = "p" + self + "\nu0\nf3\nn127.0.0.1:47321\nf9\nn127.0.0.1:47321->127.0.0.1:50000\n" + ana},
       501},
      {"another connection of the process first",
       {.stdOut = "p4242\nu501\nf5\nn127.0.0.1:50000->127.0.0.1:47322\nf7\n" + match}, 501},
      {"written in the IPv4-mapped form",
       {.stdOut = "p4242\nu501\nf7\nn[::ffff:127.0.0.1]:50000->[::ffff:127.0.0.1]:47321\n"}, 501},
      {"held by two processes of one user", {.stdOut = ana + "p4343\nu501\nf3\n" + match}, 501},

      {"nothing found", {.err = Error("exit status 1")}, std::nullopt},
      {"a failure after a whole answer", {.stdOut = ana, .err = Error("exit status 1")}, std::nullopt},
      {"out of time", {.stdOut = ana, .err = Error("signal: killed", ErrDeadlineExceeded)}, std::nullopt},
      {"not installed", {.err = Error(R"(exec: "/usr/sbin/lsof": no such file or directory)")}, std::nullopt},
      {"no output", {}, std::nullopt},
      {"only the core's accepted socket", {.stdOut = "p" + self + "\nu0\nf9\nn127.0.0.1:47321->127.0.0.1:50000\n"},
       std::nullopt},
      {"only a listener", {.stdOut = "p4242\nu501\nf7\nn127.0.0.1:50000\n"}, std::nullopt},
      {"another server's end", {.stdOut = "p4242\nu501\nf7\nn127.0.0.1:50000->127.0.0.1:47322\n"}, std::nullopt},
      {"held by this process", {.stdOut = "p" + self + "\nu501\nf7\n" + match}, std::nullopt},
      {"held by this process too", {.stdOut = ana + "p" + self + "\nu0\nf12\n" + match}, std::nullopt},
      {"held by two users", {.stdOut = ana + "p4343\nu502\nf3\n" + match}, std::nullopt},
      {"held by root", {.stdOut = "p4242\nu0\nf7\n" + match}, std::nullopt},
      {"a process without its user", {.stdOut = "p4242\nf7\n" + match}, std::nullopt},
      {"a user after a file", {.stdOut = "p4242\nf3\nn127.0.0.1:50000\nu501\nf7\n" + match}, std::nullopt},
      {"a file before any process", {.stdOut = "f7\n" + match}, std::nullopt},
      {"a name before any file", {.stdOut = "p4242\nu501\n" + match}, std::nullopt},
      {"a pid that is no number", {.stdOut = "p42a\nu501\nf7\n" + match}, std::nullopt},
      {"a pid of 0", {.stdOut = "p0\nu501\nf7\n" + match}, std::nullopt},
      {"a user that is no number", {.stdOut = "p4242\nuana\nf7\n" + match}, std::nullopt},
      {"a user beyond any id", {.stdOut = "p4242\nu4294967296\nf7\n" + match}, std::nullopt},
      {"a port beyond any port", {.stdOut = "p4242\nu501\nf7\nn127.0.0.1:115536->127.0.0.1:47321\n"}, std::nullopt},
      {"an address that is none", {.stdOut = "p4242\nu501\nf7\nn127.0.0.256:50000->127.0.0.1:47321\n"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner fake([&](const Command&) { return c.answer; });
    EXPECT_EQ(lsoftcp::clientOwner(Context::background(), fake, lsoftcp::kMacPath, client, server), c.want);
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(commandLine(calls[0]), "/usr/sbin/lsof -nP -iTCP@127.0.0.1:50000 -Fpufn");
    EXPECT_EQ(calls[0].timeout, 5s);
  }
}

// The client's address as lsof takes it; no tool is run for ends that are no connection's.
TEST(TcpOwnerLsof, AsksForTheClientsEndAsLsofSpellsIt) {
  struct Case {
    TcpEndpoint client, server;
    const char* selection;  // "" when lsof must not run
  } cases[] = {
      {{"::1", 50000}, {"::1", 47321}, "-iTCP@[::1]:50000"},
      {{"::ffff:127.0.0.1", 50000}, {"::ffff:127.0.0.1", 47321}, "-iTCP@127.0.0.1:50000"},
      {{"127.0.0.1 -p1", 50000}, {"127.0.0.1", 47321}, ""},
      {{"127.0.0.1", 0}, {"127.0.0.1", 47321}, ""},
      {{"127.0.0.1", 50000}, {"localhost", 47321}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client.address + " " + std::to_string(c.client.port));
    FakeRunner fake;
    EXPECT_EQ(lsoftcp::clientOwner(Context::background(), fake, "lsof", c.client, c.server), std::nullopt);
    auto calls = fake.calls();
    if (*c.selection == '\0') {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-nP", c.selection, "-Fpufn"}));
  }
}

// The request's context reaches the tool, which the runner stops once it ends (a client that went away).
TEST(TcpOwnerLsof, RunsUnderTheCallersContext) {
  const TcpEndpoint client{"127.0.0.1", 50000}, server{"127.0.0.1", 47321};
  FakeRunner fake;
  fake.setHandler([](const Context& ctx, const Command&) {
    if (ctx.done()) return RunResult{.err = Error("signal: killed", ctx.err())};
    return RunResult{.stdOut = "p4242\nu501\nf7\nn127.0.0.1:50000->127.0.0.1:47321\n"};
  });
  auto [live, cancel] = withCancel(Context::background());
  EXPECT_EQ(lsoftcp::clientOwner(live, fake, lsoftcp::kMacPath, client, server), 501u);
  cancel();
  EXPECT_EQ(lsoftcp::clientOwner(live, fake, lsoftcp::kMacPath, client, server), std::nullopt);
  EXPECT_EQ(fake.calls().size(), 2u);
}

}  // namespace
}  // namespace tormel
