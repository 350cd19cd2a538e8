#pragma once
// The macOS configuration of the system tunnel's interface: address, the endpoint's host route, the
// tunnel's routes, and, as the user's settings ask, every network service's DNS and IPv6. Done with
// ifconfig, route and networksetup, found through the search path.
#include <optional>
#include <string>
#include <vector>

#include "base/runner.h"
#include "tunnel/tunnel.h"

namespace tormel::tunnel {

class DarwinNet : public NetConfig {
 public:
  // runner: the process's real runner unless a test hands in another; it must outlive every restore.
  explicit DarwinNet(Runner& runner = execRunner()) : runner_(&runner) {}

  // The restore puts back the endpoint's host route, DNS servers and IPv6; the address and the
  // routes into the interface vanish with the interface itself.
  Result<Restore> apply(const Context& ctx, const std::string& iface, const Config& cfg) override;

 private:
  Runner* runner_;
};

// The gateway of the default route.
Result<std::string> defaultGateway(Runner& runner, const Context& ctx = Context::background());
// The enabled network services, in the system's order.
Result<std::vector<std::string>> networkServices(Runner& runner, const Context& ctx = Context::background());
// A service's DNS servers, {"Empty"} when it has none; nullopt when they cannot be read.
std::optional<std::vector<std::string>> currentDNS(Runner& runner, const std::string& service,
                                                    const Context& ctx = Context::background());
// "0.0.0.0/0" and "::/0" as two halves that outrank the system's default route; any other network as is.
std::vector<std::string> splitDefault(const std::string& network);

}  // namespace tormel::tunnel
