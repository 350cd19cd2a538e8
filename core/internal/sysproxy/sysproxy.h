#pragma once
// The system proxy settings. The real manager never changes them without first saving the user's own
// to "system-proxy-backup.json" in the data folder, deletes that file only once they are back, and at
// the next start puts back whatever a backup left by an abrupt stop still holds. How the settings are
// read and written belongs to a Platform; the manager keeps its snapshot as an opaque JSON value.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/datadir.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tormel::sysproxy {

// The machine has no platform implementation; recognised by identity, also when wrapped.
extern const Error ErrUnsupported;

inline constexpr const char* kBackupFile = "system-proxy-backup.json";

class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::string name() = 0;
  // Puts the snapshot's settings back on the services that still exist.
  virtual Status restore(const json::Value& snapshot) = 0;
  // Points every service of the snapshot at host and port.
  virtual Status set(const std::string& host, int64_t port, const json::Value& snapshot) = 0;
  // The current settings of every enabled service.
  virtual Result<json::Value> snapshot() = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Settings applied by this manager are in force.
  virtual bool active() = 0;
  // Saves the user's settings, then points every network service at host and port.
  virtual Status apply(const std::string& host, int64_t port) = 0;
  // Puts the saved settings back and forgets the backup; nothing to do without one.
  virtual Status restore() = 0;
  // At start-up: puts back what a backup left by an abrupt stop still holds.
  virtual Status restoreStale() = 0;
};

// Over the machine's own platform (Darwin).
std::shared_ptr<Manager> New(const DataDir& dir);
// Over any platform; now stamps the backups.
std::shared_ptr<Manager> NewWith(const DataDir& dir, std::shared_ptr<Platform> p, NowFunc now = realNow);

// The simulated twin: counts what it is asked and changes nothing.
class Mock final : public Manager {
 public:
  bool active() override { return locked(active_); }
  Status apply(const std::string& host, int64_t port) override;
  Status restore() override;
  Status restoreStale() override;

  // When set, apply fails with it and changes nothing.
  void setErr(Error err);
  std::string host() { return locked(host_); }
  int64_t port() { return locked(port_); }
  int64_t applies() { return locked(applies_); }    // successful applies
  int64_t restores() { return locked(restores_); }  // restores that found the settings applied
  int64_t stale() { return locked(stale_); }        // restoreStale calls

 private:
  template <class T>
  T locked(const T& field) {
    std::lock_guard lk(mu_);
    return field;
  }

  std::mutex mu_;
  bool active_ = false;
  std::string host_;
  int64_t port_ = 0;
  int64_t applies_ = 0, restores_ = 0, stale_ = 0;
  Error err_;
};

}  // namespace tormel::sysproxy
