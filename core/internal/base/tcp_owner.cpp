#include "base/tcp_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#ifdef __APPLE__
#include "base/tcp_owner_lsof.h"
#endif

namespace tormel {

std::optional<Ip16> ip16(std::string_view text) {
  const std::string s(text);  // inet_pton reads up to a NUL
  Ip16 out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(&out[12], &v4, 4);
    return out;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

bool isMappedIPv4(const Ip16& a) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), prefix, sizeof prefix) == 0;
}

#if defined(__APPLE__)
// macOS lets no other process read a socket's owner: lsof, which every macOS has, tells the holders.
std::optional<uid_t> tcpClientOwner(const Context& ctx, const TcpEndpoint& client, const TcpEndpoint& server) {
  return lsoftcp::clientOwner(ctx, execRunner(), lsoftcp::kMacPath, client, server);
}
#elif !defined(__linux__)
// This platform has no lookup yet: nobody is known, so whatever needs the caller is refused.
std::optional<uid_t> tcpClientOwner(const Context&, const TcpEndpoint&, const TcpEndpoint&) { return std::nullopt; }
#endif

}  // namespace tormel
