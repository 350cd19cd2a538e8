#pragma once
// An ordinary TCP connection from the host, as a Conn or as an AsyncConn.
#include <string>

#include "base/context.h"
#include "tunnel/stream.h"
#include "tunnel/tunnel.h"

namespace boost::asio {
class io_context;
}

namespace tormel::tunnel {

// The process's event loop for kernel sockets: a few threads, started on first use and running until
// the process ends, so a connection may outlive whatever opened it and a callback never finds its
// loop gone. The local proxy serves its clients on it too: a relay between a client and a host
// connection then needs no hand-over between threads.
boost::asio::io_context& hostLoop();

// Resolves and connects to "host:port" over "tcp", "tcp4" or "tcp6", trying the host's addresses in
// turn. No time limit of its own: the context governs the connection set-up.
ConnResult dialDirect(const Context& ctx, const std::string& network, const std::string& address);

// The same without blocking: the kernel socket is non-blocking and served by the host loop. done runs
// on a thread of that loop, never inside this call.
void asyncDialDirect(const Context& ctx, const std::string& network, const std::string& address,
                     AsyncDialDone done);

// Hands err to done on the host loop, for a dialer that fails before it starts anything.
void failDialLater(AsyncDialDone done, Error err);

}  // namespace tormel::tunnel
