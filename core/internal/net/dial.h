#pragma once
// An ordinary TCP connection from the host, as a Conn or as an AsyncConn.
#include <string>

#include "base/context.h"
#include "net/conn.h"
#include "net/stream.h"

namespace tormel::net {

class Loops;

// Resolves and connects to "host:port" over "tcp", "tcp4" or "tcp6", trying the host's addresses in
// turn, those that reach allows. No time limit of its own: the context governs the connection set-up.
ConnResult dialDirect(const Context& ctx, const std::string& network, const std::string& address,
                      Reach reach = Reach::Anywhere);

// The same without blocking: the kernel socket is non-blocking and served by a loop of the group (the
// calling thread's when it runs one of them), which must outlive the connection. done runs on that
// loop, never inside this call.
void asyncDialDirect(Loops& loops, const Context& ctx, const std::string& network, const std::string& address,
                     AsyncDialDone done, Reach reach = Reach::Anywhere);

// Hands err to done on a loop of the group, for a dialer that fails before it starts anything.
void failDialLater(Loops& loops, AsyncDialDone done, Error err);

}  // namespace tormel::net
