#pragma once
// The simulated VPN service: a complete in-memory stand-in behind Backend, with sample data and plausible
// timing, so that the core runs end to end without network access. Its state lives in memory only.
//
// Nothing here sleeps: timings (the on-demand start-up, receipt anchoring) are read from the clock, which
// tests replace to run in milliseconds.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "base/timefmt.h"

namespace tormel::backend {

class Mock : public Backend {
 public:
  using Clock = std::function<SysTime()>;

  explicit Mock(Clock now = realNow);

  Result<std::string> checkout(const Context& ctx, const std::string& plan) override;
  Result<Connection> connect(const Context& ctx, const std::string& deviceID, const std::string& country,
                             const std::string& mode) override;
  Result<Provisioning> connectStatus(const Context& ctx, const std::string& sessionID) override;
  Result<std::optional<std::vector<Country>>> countries(const Context& ctx) override;
  Status deleteDevice(const Context& ctx, const std::string& deviceID) override;
  Result<std::vector<Device>> devices(const Context& ctx) override;
  Status disconnect(const Context& ctx, const std::string& sessionID) override;
  Result<std::string> heartbeat(const Context& ctx, const Heartbeat& hb) override;
  std::string host() override;
  Status logout(const Context& ctx) override;
  Result<User> me(const Context& ctx) override;
  Result<std::vector<Plan>> plans(const Context& ctx) override;
  Result<std::string> portal(const Context& ctx) override;
  Result<Receipt> receipt(const Context& ctx, const std::string& sessionID) override;
  Result<int64_t> redeem(const Context& ctx, const std::string& reward) override;
  Result<std::string> registerDevice(const Context& ctx, const DeviceRegistration& reg) override;
  Status reject(const Context& ctx, const std::string& sessionID, const std::string& reason) override;
  Result<RelayStatus> relay(const Context& ctx) override;
  Result<HubInfo> relayHub(const Context& ctx, const std::string& arg) override;
  Status requestCode(const Context& ctx, const std::string& email, const std::string& lang) override;
  Status setRelay(const Context& ctx, const RelayUpdate& update) override;
  void setToken(const std::string& token) override;
  Status signReceipt(const Context& ctx, const std::string& sessionID, const std::string& signature) override;
  Result<Verified> verify(const Context& ctx, const std::string& email, const std::string& code,
                          const std::string& deviceName) override;
  Result<std::vector<RegistryVersion>> versions(const Context& ctx) override;

  // The next connect gets a gateway whose measurement is in no registry entry.
  void simulateVerifyFailure();
  // The next status poll of a session that is not on demand reports an exit switch.
  void simulateRelaySwitch();

  // Duration of a simulated on-demand start-up (9 s unless changed).
  void setDemandSeconds(double seconds);

 private:
  struct Session {
    std::string id;
    std::string country;
    SysTime started;
    bool demand = false;
    Exit exit;
    std::string device;
    std::string deviceSig;
    SysTime opened;
    bool switched = false;
    bool bad = false;
  };

  Status authed() const;
  User user() const;
  std::string canonical(const Session& s) const;

  std::mutex mu_;
  std::string token_;
  std::string email_;
  int64_t credits_ = 120;
  std::vector<Device> devices_;
  std::map<std::string, std::string> keys_;
  std::map<std::string, Session> sessions_;
  int64_t seq_ = 0;
  RelayStatus relay_;
  std::string relayDev_;
  bool badNext_ = false;
  bool switchNext_ = false;
  double demandSeconds_ = 9;
  Clock now_;
};

// A fresh simulation on the given clock (the system clock by default).
std::shared_ptr<Mock> NewMock(Mock::Clock now = realNow);

}  // namespace tormel::backend
