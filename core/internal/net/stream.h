#pragma once
// The event-driven form of Conn and Dialer: no thread waits on a connection. The local proxy relays
// through it, so thousands of idle connections cost memory, not threads.
//
// The contract, for every implementation:
// - At most one read and one write are outstanding on a connection at a time.
// - Each started operation's callback runs exactly once, never inside the call that started it, on a
//   thread of the implementation. A callback must not block; it may start the next operation on the
//   same connection (implementations hold none of their own locks while running a callback).
// - A buffer given to an operation stays the caller's to keep valid until that operation's callback ran.
// - close() may be called from any thread, also from a callback, and again without effect, but not
//   while moveToCallerLoop runs. Outstanding operations then complete with an error; operations started
//   afterwards fail the same way.
// - An implementation keeps what an outstanding operation needs alive until its callback has run, even
//   when the caller drops its last reference first.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tormel::net {

class AsyncConn {
 public:
  using Done = std::function<void(Result<size_t>)>;
  virtual ~AsyncConn() = default;
  // At least one byte into buf, or 0 once the peer has closed its side.
  virtual void asyncRead(std::span<std::byte> buf, Done done) = 0;
  // A read that does not wait: what has arrived already (at least one byte, or 0 once the peer has
  // closed its side), or nothing when a read would have to wait or the connection cannot tell without
  // starting one. Runs no callback; not while a read is outstanding. Saves a relay the trip through
  // the connection's thread when data is waiting, as it mostly is in a bulk transfer.
  virtual std::optional<Result<size_t>> readNow(std::span<std::byte>) { return std::nullopt; }
  // Nothing has arrived that no read took, the peer has not ended its side and the connection has not
  // failed or been closed: an idle connection that may carry a new request. Reads nothing; not while a
  // read is outstanding. A pool asks before each reuse, so it costs no more than one look.
  virtual bool quiet() = 0;
  // All of buf, or an error.
  virtual void asyncWrite(std::span<const std::byte> buf, Done done) = 0;
  // Half close: our side sends no more; reads go on until the peer closes its side.
  virtual void shutdownWrite() = 0;
  virtual void close() = 0;
  // Moves the connection's callbacks to the event loop that the calling thread runs, when the
  // implementation has loops of its own and the caller's is one of them: whoever relays through a
  // connection that another loop opened, as one taken from a pool, then needs no hand-over between
  // threads for each piece. Only while no operation is outstanding and no other thread can reach the
  // connection, not even to close it: whoever moves it holds it alone (as a pool's taker does).
  virtual void moveToCallerLoop() {}
};

using AsyncConnPtr = std::shared_ptr<AsyncConn>;
using AsyncDialDone = std::function<void(Result<AsyncConnPtr>)>;

// Opens a stream connection to "host:port" (the host may be a name) over "tcp". The context's deadline
// and cancellation govern the attempt; done runs exactly once, never inside this call.
class AsyncDialer {
 public:
  virtual ~AsyncDialer() = default;
  virtual void asyncDial(const Context& ctx, const std::string& network, const std::string& address,
                         AsyncDialDone done) = 0;
};

}  // namespace tormel::net
