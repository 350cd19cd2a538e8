#pragma once
// A userspace TCP/IP stack (lwIP) that lives inside the process: the WireGuard device runs over its
// tunnel device, and the only way into the tunnel is its handle, which opens TCP connections through
// it and resolves host names with the tunnel's own DNS servers, through the tunnel.
//
// lwIP keeps one set of globals per process: every stack is one interface of it, so stacks can come
// and go (one per session) and several may live side by side.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/ip.h"
#include "net/stream.h"
#include "wireguard/tun.h"

namespace tormel::netstack {

struct Options {
  // How long one DNS server is given to answer before the next one is asked, and how many rounds
  // over all servers a lookup makes.
  std::chrono::milliseconds dnsTimeout{2000};
  int dnsTries = 2;
};

class Stack;

// Opens connections through the stack: the event-driven form (the local proxy) and the blocking one.
class Net final : public net::AsyncDialer, public net::Dialer {
 public:
  explicit Net(std::shared_ptr<Stack> stack, net::Reach reach = net::Reach::Anywhere);
  ~Net() override;

  // A handle on the same stack whose dials never lead to a local destination, literal or resolved.
  std::shared_ptr<Net> remoteOnly() const;

  // network is "tcp", "tcp4" or "tcp6"; address is "host:port" with a literal or a name. A name is
  // looked up with the stack's DNS servers only, for the families the stack has an address of.
  void asyncDial(const Context& ctx, const std::string& network, const std::string& address,
                 net::AsyncDialDone done) override;
  net::ConnResult dialContext(const Context& ctx, const std::string& network, const std::string& address) override;

 private:
  std::shared_ptr<Stack> stack_;
  const net::Reach reach_;
};

struct Created {
  // Closing it ends the stack: every connection fails, every dial in progress ends, and later dials
  // fail with ErrTunnelClosed.
  std::unique_ptr<wireguard::TunnelDevice> device;
  std::shared_ptr<Net> net;
};

// A stack with the given local addresses (at most one of each family; prefix lengths play no part:
// everything that is not local goes into the tunnel), DNS servers (in the order they are asked) and MTU.
Result<Created> create(const std::vector<net::IPAddr>& local, const std::vector<net::IPAddr>& dns, int mtu,
                       Options options = {});

// Runs fn on the stack's completion thread. Callbacks of connections and dials run there, or on the
// thread that hands the device's packets in, after it has let every lock of the stack go.
void post(std::function<void()> fn);

}  // namespace tormel::netstack
