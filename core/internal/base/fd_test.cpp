#include "base/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace tormel {
namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool hasFlag(int fd, int get, int flag) { return (::fcntl(fd, get) & flag) != 0; }

// Every descriptor made here stays out of spawned children; sockets never block.
TEST(Fd, DescriptorsAreCloseOnExec) {
  auto pipe = makePipe();
  auto pair = makeSocketPair();
  auto sock = makeSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(pipe && pair && sock);
  for (int fd : {pipe->first.get(), pipe->second.get(), pair->first.get(), pair->second.get(), sock->get()})
    EXPECT_TRUE(hasFlag(fd, F_GETFD, FD_CLOEXEC)) << fd;
  EXPECT_TRUE(hasFlag(sock->get(), F_GETFL, O_NONBLOCK));
  ASSERT_TRUE(setNonBlocking(sock->get(), false));
  EXPECT_FALSE(hasFlag(sock->get(), F_GETFL, O_NONBLOCK));

  // Moved from, an owner closes nothing; reset closes once.
  int raw = pipe->first.get();
  Fd moved = std::move(pipe->first);
  EXPECT_FALSE(pipe->first);
  moved.reset();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

// Writing to a peer that has gone fails with EPIPE; the process is not killed by SIGPIPE.
TEST(Fd, SendToAGonePeerIsAnError) {
  auto pair = makeSocketPair();
  ASSERT_TRUE(pair);
  pair->second.reset();
  errno = 0;
  EXPECT_EQ(sendNoSignal(pair->first.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

// Notifications from many threads never block, even far past what the pipe holds, and one clear
// makes the pipe quiet until the next.
TEST(WakePipe, NotifyAndClear) {
  auto w = WakePipe::create();
  ASSERT_TRUE(w);
  auto wake = *w;
  EXPECT_FALSE(readable(wake->fd()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([wake] {
      for (int i = 0; i < 100'000; ++i) wake->notify();
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(readable(wake->fd()));
  wake->clear();
  EXPECT_FALSE(readable(wake->fd()));
  wake->notify();
  EXPECT_TRUE(readable(wake->fd()));
}

}  // namespace
}  // namespace tormel
