#pragma once
// Who is at the other end of a local TCP connection. A bearer token says only that a caller is some local
// user; the kernel knows which user owns each socket, so a root service can ask it who sent a request.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace tormel {

// One end of a TCP connection, as its socket reports it.
struct TcpEndpoint {
  std::string address;  // IPv4 or IPv6 text ("::ffff:127.0.0.1" on a dual-stack socket)
  uint16_t port = 0;
};

// The user owning the live socket bound to `client` and connected to `server`: the client's end of a
// connection accepted on this host at `server`. Nothing when no live socket has these ends (it closed,
// or only its closing remnant is left, which the kernel no longer ties to a user), when the socket is
// one of this process's own (a connection the process made to itself, as through its local proxy, has
// no caller behind it), or when this platform offers no way to ask; whoever relies on the answer must
// then act as if nobody were known. Ending ctx ends the lookup where it runs a tool.
std::optional<uid_t> tcpClientOwner(const Context& ctx, const TcpEndpoint& client, const TcpEndpoint& server);

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form, so that every spelling of one address
// compares alike; nothing when text is no IPv4 or IPv6 address.
using Ip16 = std::array<uint8_t, 16>;
std::optional<Ip16> ip16(std::string_view text);
bool isMappedIPv4(const Ip16& a);

}  // namespace tormel
