#pragma once
// The two places Linux lists its TCP sockets, each asked for the one socket with an exact pair of ends:
// the socket diagnostics netlink query, and the tables /proc/net/tcp and tcp6 (for a kernel without
// netlink's TCP part). tcpClientOwner asks the first and falls back on the second. Each gives the
// socket's owner and whether a process still holds it.
#include <sys/types.h>

#include <optional>

#include "base/tcp_owner.h"

namespace tormel::linuxtcp {

struct TcpSocket {
  uid_t uid = 0;
  // The socket's inode: 0 once no process holds it (closed, or the remnant of a closed one, which the
  // kernel lists with user 0).
  unsigned long inode = 0;
};

std::optional<TcpSocket> byDiag(const TcpEndpoint& local, const TcpEndpoint& remote);
std::optional<TcpSocket> inProcTables(const TcpEndpoint& local, const TcpEndpoint& remote);

}  // namespace tormel::linuxtcp
