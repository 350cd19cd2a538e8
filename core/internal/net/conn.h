#pragma once
// A stream connection and the dialer that opens it, in their blocking form (stream.h has the
// event-driven one).
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tormel::net {

// The error of a dial or a connection through a tunnel that is down ("tunnel fermé"); returned unwrapped.
extern const Error ErrTunnelClosed;
// The error of a dial refused because its destination is this machine or a local network ("destination
// locale refusée"); found along the chain with is().
extern const Error ErrLocalRefused;

// Where a dial may lead: anywhere, or only to addresses that are not local (isLocal in net/ip.h). A
// name is judged by every address it resolves to, not by its text: those that are local are never
// dialled, and a name with nothing else is refused with ErrLocalRefused.
enum class Reach { Anywhere, RemoteOnly };

// A stream connection opened through a Dialer. read and write may run on two threads at once;
// close may be called from any thread, also while a read is blocked, and wakes it.
class Conn {
 public:
  virtual ~Conn() = default;
  // Bytes read into buf; 0 means the peer closed its side.
  virtual Result<size_t> read(std::span<std::byte> buf) = 0;
  // Writes all of buf, or fails.
  virtual Result<size_t> write(std::span<const std::byte> buf) = 0;
  // Closing again does nothing.
  virtual Status close() = 0;
};

using ConnResult = Result<std::unique_ptr<Conn>>;

// Opens a stream connection to "host:port" (the host may be a name); network is "tcp".
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual ConnResult dialContext(const Context& ctx, const std::string& network, const std::string& address) = 0;
};

}  // namespace tormel::net
