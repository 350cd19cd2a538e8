#pragma once
// A WireGuard device: peers, handshakes, timers and transport data between a tunnel device and UDP,
// configured with the "set" and read with the "get" text of the cross-platform configuration protocol.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wireguard/bind.h"
#include "wireguard/clock.h"
#include "wireguard/logger.h"
#include "wireguard/tun.h"

namespace tormel::wireguard {

// The protocol's constants; tests and the end-to-end tool shorten them.
struct Timing {
  std::chrono::milliseconds rekeyAfterTime{120'000};
  std::chrono::milliseconds rejectAfterTime{180'000};
  std::chrono::milliseconds rekeyAttemptTime{90'000};
  std::chrono::milliseconds rekeyTimeout{5'000};
  std::chrono::milliseconds keepaliveTimeout{10'000};
  std::chrono::milliseconds cookieRefreshTime{120'000};
  std::chrono::milliseconds maxJitter{333};
  // Initiations from one peer closer together than this are dropped.
  std::chrono::milliseconds initiationMinInterval{20};
  uint64_t rekeyAfterMessages = uint64_t(1) << 60;
  uint64_t rejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);
};

struct DeviceOptions {
  Timing timing;
  std::shared_ptr<Clock> clock;  // null: the system's clocks
  // Handshake messages waiting at once from which the device counts as under load and asks for cookies.
  size_t underLoadQueue = 512;
  // Threads each way (receiving: per socket) that take turns at reading and seal or open what they read; 0: half
  // the cores, at most 4.
  size_t workers = 0;
};

// The refusal of a configuration text, with the protocol's errno (negative).
struct IpcError : ErrorPayload {
  explicit IpcError(int e) : errnoValue(e) {}
  int errnoValue;
};
int ipcErrno(const Error& e);

extern const Error ErrDeviceClosed;  // "device closed"

class Device {
 public:
  // A device that is down; it owns the tunnel device and the socket layer from here on.
  static std::unique_ptr<Device> create(std::unique_ptr<TunnelDevice> tun, std::unique_ptr<Bind> bind,
                                        std::shared_ptr<Logger> logger, DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a "set" text (key=value lines); any unknown key or bad value refuses the whole text.
  Status ipcSet(std::string_view text);
  // The "get" text, in the order wireguard-go answers it, ending with "errno=0".
  Result<std::string> ipcGet();
  // Bytes summed over the peers and the latest handshake (the epoch while none), read without
  // rendering any key.
  struct Traffic {
    uint64_t rxBytes = 0;
    uint64_t txBytes = 0;
    std::chrono::system_clock::time_point lastHandshake{};
  };
  Result<Traffic> traffic();
  // Opens the sockets and starts the device's work.
  Status up();
  // Stops everything, closes the tunnel device (removing the interface) and zeroes all keys. Idempotent.
  void close();

  struct Impl;

 private:
  friend class DeviceInspector;  // tests look inside
  explicit Device(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tormel::wireguard
