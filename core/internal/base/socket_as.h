#pragma once
// For tests run as root: a TCP socket that belongs to another user. The kernel records a socket's owner
// when the socket is made, so a child takes the user's ids, makes it and hands it back; whoever connects
// with it is that user to anyone who asks the kernel, as with a client that user runs. No account is
// needed: any ids will do.
#include <grp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace tormel {

// One byte with room for one descriptor beside it.
struct DescriptorMessage {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
  DescriptorMessage() = default;
  DescriptorMessage(const DescriptorMessage&) = delete;  // it points into itself
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// A new stream socket of the family, owned by uid and gid; an invalid Fd when that failed.
inline Fd socketAs(uid_t uid, gid_t gid, int family) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Fd();
  Fd mine(pair[0]), theirs(pair[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return Fd();
  if (pid == 0) {
    // System calls only from here: the parent may have had other threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) ::_exit(1);
    DescriptorMessage out;
    cmsghdr* c = CMSG_FIRSTHDR(&out.m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &s, sizeof s);
    ::_exit(::sendmsg(theirs.get(), &out.m, MSG_NOSIGNAL) == 1 ? 0 : 1);
  }
  theirs.reset();
  DescriptorMessage in;
  ssize_t n;
  do n = ::recvmsg(mine.get(), &in.m, MSG_CMSG_CLOEXEC);  // the end of the pair when the child failed
  while (n < 0 && errno == EINTR);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  cmsghdr* c = n == 1 ? CMSG_FIRSTHDR(&in.m) : nullptr;
  if (!c || c->cmsg_type != SCM_RIGHTS) return Fd();
  int s;
  std::memcpy(&s, CMSG_DATA(c), sizeof s);
  return Fd(s);
}

}  // namespace tormel
