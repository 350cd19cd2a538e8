#pragma once
// The service's REST API over HTTPS: JSON under "/api/", the session token as a bearer token.
// No cache, no retries, no background work: every operation is one request. Safe for concurrent calls;
// only the token is shared state, and each request copies it once.
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "backend/backend.h"

namespace tormel::backend {

// Escapes one URL path segment: letters, digits, "-_.~" and ":@&=+$" stay, every other byte becomes
// "%" and two upper-case hex digits.
std::string pathEscape(std::string_view segment);

// Answers are never read beyond this many bytes.
inline constexpr size_t kMaxAnswerBytes = 4 << 20;

class Client final : public Backend {
 public:
  struct Options {
    // The whole request: connecting, sending and reading the answer.
    std::chrono::milliseconds timeout{20000};
  };

  // baseURL: scheme, host, optional port and path prefix; every trailing "/" is removed.
  explicit Client(std::string_view baseURL) : Client(baseURL, Options{}) {}
  Client(std::string_view baseURL, Options opt);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<std::string> checkout(const Context& ctx, const std::string& plan) override;
  Result<Connection> connect(const Context& ctx, const std::string& deviceID, const std::string& country,
                             const std::string& mode) override;
  Result<Provisioning> connectStatus(const Context& ctx, const std::string& sessionID) override;
  Result<std::vector<Country>> countries(const Context& ctx) override;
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

  const std::string& base() const { return base_; }

 private:
  struct Answer {
    long status = 0;
    std::string body;
  };
  struct Pool;

  // One request. body: JSON text to send, or none. A status of 400 or more comes back as an APIError.
  Result<Answer> send(const Context& ctx, const char* method, const std::string& path,
                      const std::optional<std::string>& body);
  // send, then reads a successful non-empty answer (other than 204) into *out when out is given.
  template <class T>
  Status call(const Context& ctx, const char* method, const std::string& path,
              const std::optional<std::string>& body, T* out);

  const std::string base_;
  const Options opt_;
  std::unique_ptr<Pool> pool_;  // idle transfer engines, which keep connections for reuse
  mutable std::shared_mutex mu_;
  std::string tok_;
};

// The client the core uses when it does not run simulated.
std::shared_ptr<Client> NewClient(std::string_view baseURL);

}  // namespace tormel::backend
