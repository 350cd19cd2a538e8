#pragma once
// An ordinary TCP connection from the host, as a Conn or as an AsyncConn.
#include <string>

#include "base/context.h"
#include "tunnel/stream.h"
#include "tunnel/tunnel.h"

namespace tormel::tunnel {

// Resolves and connects to "host:port" over "tcp", "tcp4" or "tcp6", trying the host's addresses in
// turn. No time limit of its own: the context governs the connection set-up.
ConnResult dialDirect(const Context& ctx, const std::string& network, const std::string& address);

// The same without blocking: the kernel socket is non-blocking and served, with every other host
// connection of the process, by one I/O thread. done runs on that thread, never inside this call.
void asyncDialDirect(const Context& ctx, const std::string& network, const std::string& address,
                     AsyncDialDone done);

// Hands err to done on that same I/O thread, for a dialer that fails before it starts anything.
void failDialLater(AsyncDialDone done, Error err);

}  // namespace tormel::tunnel
