#pragma once
// The owner of a TCP connection's client end as lsof tells it: the lookup of macOS, whose kernel gives
// no other process a socket's owner. Built and tested on every system, with the lsof found here.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/runner.h"
#include "base/tcp_owner.h"

namespace tormel::lsoftcp {

inline constexpr const char* kMacPath = "/usr/sbin/lsof";

// lsof walks every process's descriptors: well under a second on a desktop, a few on a loaded one.
// The export that waits on it must still answer promptly when it hangs.
inline constexpr std::chrono::milliseconds kTimeout{5'000};

// Runs `lsof -nP -iTCP@<client> -Fpufn` and takes the user of the processes holding a socket whose
// local end is `client` and remote end `server` (an accepted socket of the server's shows the reverse;
// a listener shows no remote end). Nobody when lsof fails, runs out of time or prints what it should
// not; when no live process holds such a socket; when this process is one of its holders; when its
// holders' users differ; or when that user is root, whose process may be another user's set-user-ID
// program inheriting the socket (lsof tells the holder's user, not the socket's owner).
std::optional<uid_t> clientOwner(const Context& ctx, Runner& runner, const std::string& lsof,
                                 const TcpEndpoint& client, const TcpEndpoint& server);

}  // namespace tormel::lsoftcp
