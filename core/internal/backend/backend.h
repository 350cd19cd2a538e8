#pragma once
// The core's one view of the VPN service, in three parts by their users: sign-in and account (the
// engine's sign-in), connections (the connect flow, the country list, the verification view) and
// bandwidth sharing (the relay controller). Two implementations sit behind it: the REST client and the
// in-memory simulation. Both are safe for concurrent calls.
//
// Every operation but host() and setToken() takes the caller's context first. A refusal of the service is
// an APIError (see api_error.h); a transport failure (connection, name resolution, TLS, time-out,
// cancellation) carries a TransportError payload; an answer that cannot be read carries a DecodeError.
#include <cstdint>
#include <string>
#include <vector>

#include "backend/api_error.h"
#include "backend/records.h"
#include "base/context.h"
#include "base/error.h"

namespace tormel::backend {

// The two results of verify.
struct Verified {
  User user;
  std::string token;  // callers treat an empty token as a failure
};

// Sign-in, this device's registration and the account.
class AccountService {
 public:
  virtual ~AccountService() = default;

  // Asks for a one-time sign-in code by e-mail; lang as the local API received it.
  virtual Status requestCode(const Context& ctx, const std::string& email, const std::string& lang) = 0;
  // Completes the sign-in.
  virtual Result<Verified> verify(const Context& ctx, const std::string& email, const std::string& code,
                                  const std::string& deviceName) = 0;
  // The bearer token of every later call; "" means signed out.
  virtual void setToken(const std::string& token) = 0;
  virtual Status logout(const Context& ctx) = 0;
  // The signed-in account; a 401 means the stored session is no longer valid.
  virtual Result<User> me(const Context& ctx) = 0;
  virtual Result<std::vector<Device>> devices(const Context& ctx) = 0;
  // Registers this device and its two public keys; the result is the device id.
  virtual Result<std::string> registerDevice(const Context& ctx, const DeviceRegistration& reg) = 0;
  virtual Status deleteDevice(const Context& ctx, const std::string& deviceID) = 0;
  virtual Result<std::vector<Plan>> plans(const Context& ctx) = 0;
  // An address of the payment page for that plan.
  virtual Result<std::string> checkout(const Context& ctx, const std::string& plan) = 0;
  // An address of the customer portal.
  virtual Result<std::string> portal(const Context& ctx) = 0;
  // Spends credits on a reward; the result is the new balance.
  virtual Result<int64_t> redeem(const Context& ctx, const std::string& reward) = 0;
};

// Connections: the country list, sessions and their gateways, the registry they are checked against,
// and the receipts of sessions.
class ConnectionService {
 public:
  virtual ~ConnectionService() = default;

  // nullopt when the service answered null (no list), which is not the same as an empty list.
  virtual Result<std::optional<std::vector<Country>>> countries(const Context& ctx) = 0;
  // Opens a session in that country; mode is "vpn", "proxy" or "" for no preference.
  virtual Result<Connection> connect(const Context& ctx, const std::string& deviceID, const std::string& country,
                                     const std::string& mode) = 0;
  // Progress of an on-demand start-up; polled again on an established session to see an exit switch.
  virtual Result<Provisioning> connectStatus(const Context& ctx, const std::string& sessionID) = 0;
  // Closes a session; callers ignore its error.
  virtual Status disconnect(const Context& ctx, const std::string& sessionID) = 0;
  // Tells the service that the device refused the gateway, with the reason code.
  virtual Status reject(const Context& ctx, const std::string& sessionID, const std::string& reason) = 0;
  // The public registry of gateway software, in the service's order.
  virtual Result<std::vector<RegistryVersion>> versions(const Context& ctx) = 0;
  virtual Result<Receipt> receipt(const Context& ctx, const std::string& sessionID) = 0;
  // Hands the device's signature (standard base64) of the receipt's canonical text to the service.
  virtual Status signReceipt(const Context& ctx, const std::string& sessionID, const std::string& signature) = 0;
};

// Bandwidth sharing.
class RelayService {
 public:
  virtual ~RelayService() = default;

  virtual Result<RelayStatus> relay(const Context& ctx) = 0;
  virtual Status setRelay(const Context& ctx, const RelayUpdate& update) = 0;
  // The service's instruction to the relay: "serve" to share, any other word to pause.
  virtual Result<std::string> heartbeat(const Context& ctx, const Heartbeat& hb) = 0;
  // Declared only: no implementation gives it behaviour and nothing calls it.
  virtual Result<HubInfo> relayHub(const Context& ctx, const std::string& arg) = 0;
};

// The whole service, split by the parts of the core that use it.
class Backend : public AccountService, public ConnectionService, public RelayService {
 public:
  // The service's host name without port (IPv6 without brackets); "" when there is none.
  virtual std::string host() = 0;
};

}  // namespace tormel::backend
