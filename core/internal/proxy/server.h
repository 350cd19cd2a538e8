#pragma once
// The local proxy of proxy mode: one TCP port on 127.0.0.1 that speaks SOCKS5 (CONNECT), HTTP CONNECT
// and plain-HTTP forwarding, chosen by the first byte a client sends. Every outgoing connection is
// opened through the dialer it is given (the proxy tunnel); destinations on this machine or on a
// local network are refused. Event-driven: the loops it is given serve every connection (Asio stays
// behind this header).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>

#include "base/descriptors.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/ip.h"
#include "net/loops.h"
#include "net/stream.h"

namespace tormel::proxy {

// What the proxy's dial returns for a forbidden destination ("destination locale refusée"): its own
// refusal of a host's text, or the dialer's of the addresses a name resolved to.
inline const Error& errLocalRefused = net::ErrLocalRefused;

// Time limits; tests shorten them.
struct Limits {
  std::chrono::milliseconds firstRead{15'000};       // first request or SOCKS5 negotiation, from acceptance
  std::chrono::milliseconds idleRead{120'000};       // next request on a kept-open connection
  std::chrono::milliseconds dial{20'000};            // opening one outgoing connection
  std::chrono::milliseconds responseHeader{60'000};  // a destination's answer, once the request is written
  std::chrono::milliseconds poolIdle{30'000};        // a pooled upstream connection left unused
  std::chrono::milliseconds drain{2'000};            // a client sending on after the proxy ended its connection
  std::chrono::milliseconds silence{60'000};         // the other side, once a side of a relay has ended cleanly
  std::chrono::milliseconds stall{300'000};          // a write to a destination that does not end
};

namespace detail {
class ProxyCore;
}

class Server {
 public:
  struct Endpoint {
    net::IPAddr ip;
    uint16_t port = 0;
  };

  Server(std::shared_ptr<net::Loops> loops, std::shared_ptr<detail::ProxyCore> core);
  ~Server();  // closes; off the loops, returns once nothing of the server is left on them
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // 127.0.0.1 and the port the system chose.
  Endpoint addr() const;
  uint16_t port() const;
  // Stops accepting, cuts every connection, ends every exchange and returns once every task has
  // ended; the first call returns the listener's close error, every later one nothing, at once. On a
  // thread of a loop it cannot wait for them: there it returns at once, and the tasks end on their own
  // soon after, keeping what they use. Must not be called from a dialer's callback on another thread.
  Status close();

 private:
  std::shared_ptr<net::Loops> loops_;  // goes last: ended here when the server is their last holder
  std::shared_ptr<detail::ProxyCore> core_;
  std::future<void> coreGone_;
};

// Listens on 127.0.0.1 (IPv4) on a port the system chooses and serves on loops until close. A listen
// failure is returned and nothing runs. Serves as many clients at once as the proxy's share of the
// descriptor limit in force allows (DescriptorBudget); one more is closed at once, with nothing written.
Result<std::shared_ptr<Server>> Listen(std::shared_ptr<net::AsyncDialer> dialer, std::shared_ptr<net::Loops> loops,
                                       Limits limits = {});

}  // namespace tormel::proxy
