#include "base/tcp_owner.h"

namespace tormel {

#ifndef __linux__
// This platform has no lookup yet: nobody is known, so whatever needs the caller is refused.
std::optional<uid_t> tcpClientOwner(const TcpEndpoint&, const TcpEndpoint&) { return std::nullopt; }
#endif

}  // namespace tormel
