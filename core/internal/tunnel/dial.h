#pragma once
// An ordinary TCP connection from the host, as a Conn.
#include <string>

#include "base/context.h"
#include "tunnel/tunnel.h"

namespace tormel::tunnel {

// Resolves and connects to "host:port" over "tcp", "tcp4" or "tcp6", trying the host's addresses in
// turn. No time limit of its own: the context governs the connection set-up.
ConnResult dialDirect(const Context& ctx, const std::string& network, const std::string& address);

}  // namespace tormel::tunnel
