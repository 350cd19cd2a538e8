#pragma once
// The macOS configuration of the system tunnel's interface: address, the endpoint's host route, the
// tunnel's routes, and, as the user's settings ask, every network service's DNS and IPv6. Done with
// ifconfig, route and networksetup, found through the search path. What the restore puts back is saved
// in "network-backup.json" in the data folder before each change and deleted once it is back, so that
// the user's own settings outlive an abrupt stop: the next start puts them back.
#include <optional>
#include <string>
#include <vector>

#include "base/backup_file.h"
#include "base/runner.h"
#include "base/timefmt.h"
#include "tunnel/tunnel.h"

namespace tormel::tunnel {

inline constexpr const char* kNetBackupFile = "network-backup.json";

class DarwinNet : public NetConfig {
 public:
  // dir: the data folder. runner: the process's real runner unless a test hands in another; it must
  // outlive every restore. now stamps the backups.
  explicit DarwinNet(const DataDir& dir, Runner& runner = execRunner(), NowFunc now = realNow);

  // The restore puts back the endpoint's host route, DNS servers and IPv6; the address and the
  // routes into the interface vanish with the interface itself. A backup that an earlier session
  // left (its restore failed) is put back first, so that this one saves the user's settings, not the
  // tunnel's; if that fails, nothing is changed.
  Result<Restore> apply(const Context& ctx, const std::string& iface, const Config& cfg) override;

  // At start-up: puts back what a backup left by an abrupt stop still holds, with one log line;
  // nothing without a backup.
  Status restoreStale(const Context& ctx = Context::background());

 private:
  Status restoreBackup(const Context& ctx);

  BackupFile file_;
  Runner* runner_;
  NowFunc now_;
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
