#pragma once
// An ordinary TCP connection from the host, as a Conn or as an AsyncConn.
#include <string>

#include "base/context.h"
#include "net/conn.h"
#include "net/stream.h"

namespace boost::asio {
class io_context;
}

namespace tormel::net {

// The process's event loops for kernel sockets: one thread each, as many as the machine has cores (2
// to 8), started on first use and running until the process ends, so a connection may outlive whatever
// opened it and a callback never finds its loop gone. The local proxy serves its clients on them too.
//
// The loop of the calling thread when it runs one (a connection opened from a loop stays on it, so a
// relay between a client and a host connection needs no hand-over between threads), else the next in
// turn.
boost::asio::io_context& hostLoop();
// The next loop in turn, to spread new work (each accepted client) over the loops.
boost::asio::io_context& nextHostLoop();

// Resolves and connects to "host:port" over "tcp", "tcp4" or "tcp6", trying the host's addresses in
// turn. No time limit of its own: the context governs the connection set-up.
ConnResult dialDirect(const Context& ctx, const std::string& network, const std::string& address);

// The same without blocking: the kernel socket is non-blocking and served by a host loop. done runs
// on a thread of that loop, never inside this call.
void asyncDialDirect(const Context& ctx, const std::string& network, const std::string& address,
                     AsyncDialDone done);

// Hands err to done on a host loop, for a dialer that fails before it starts anything.
void failDialLater(AsyncDialDone done, Error err);

}  // namespace tormel::net
