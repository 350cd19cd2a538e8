#pragma once
// The two small records the core keeps between starts, each in its own file of the data folder and
// behind its own lock: the user's preferences ("settings.json") and the sign-in session ("session.json").
// Both files are written atomically, so a crash never leaves a half-written file under its own name.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/datadir.h"
#include "base/error.h"
#include "base/json.h"

namespace tormel::settings {

struct Settings {
  bool killSwitch = true;
  bool launchAtBoot = true;  // stored and edited only
  bool publicWifi = true;    // stored and edited only
  bool dnsProtection = true;
  bool blockIPv6 = true;
  std::string protocol = "auto";  // "auto" or "tcp"
  std::string language = "fr";    // "en" or "fr"
  std::string theme = "auto";     // "auto", "dark" or "light"
  bool onboarded = false;
  std::vector<std::string> excludedApps{};  // at most 100
  std::vector<std::string> recents{};       // newest first, at most 5; written only by addRecent

  // The first rule broken, in a fixed order.
  Status validate() const;
  bool operator==(const Settings&) const = default;
};

// Lists are plain vectors: an empty one is written [] and a null one read as empty.
inline constexpr auto wireFields(json::Of<Settings>) {
  return std::tuple{json::field("killSwitch", &Settings::killSwitch),
                    json::field("launchAtBoot", &Settings::launchAtBoot),
                    json::field("publicWifi", &Settings::publicWifi),
                    json::field("dnsProtection", &Settings::dnsProtection),
                    json::field("blockIpv6", &Settings::blockIPv6),
                    json::field("protocol", &Settings::protocol),
                    json::field("language", &Settings::language),
                    json::field("theme", &Settings::theme),
                    json::field("onboarded", &Settings::onboarded),
                    json::field("excludedApps", &Settings::excludedApps),
                    json::field("recents", &Settings::recents)};
}

inline constexpr size_t kMaxExcludedApps = 100;
inline constexpr size_t kMaxRecents = 5;

class Store {
 public:
  // Loads dataDir/"settings.json" over the defaults. A missing file keeps the defaults; a file that is not
  // JSON or holds a wrong type fails with "réglages illisibles : ..."; a file that breaks a rule is
  // dropped for the defaults.
  static Result<std::unique_ptr<Store>> open(const DataDir& dataDir);

  // Both answer from memory at once, also while a change is being written.
  Settings get() const;
  std::shared_ptr<const Settings> current() const;

  // Applies a JSON patch: present keys replace, a null empties a list and leaves anything else alone,
  // recents cannot be set. The result is saved before it becomes current; on any error nothing changes.
  Result<Settings> patch(std::string_view raw);

  // Puts code first in the recents. A failed save is silent and keeps the old recents.
  void addRecent(const std::string& code);

 private:
  Store(DataDir dir, std::shared_ptr<const Settings> s) : dir_(std::move(dir)), cur_(std::move(s)) {}
  Status save(const Settings& s) const;
  void publish(Settings s);

  std::mutex mu_;  // one change at a time, held across the file write
  const DataDir dir_;
  mutable std::mutex curMu_;  // held only to read or replace cur_
  std::shared_ptr<const Settings> cur_;
};

struct SessionData {
  std::string token{};     // the service's bearer token; empty when signed out
  std::string email{};
  std::string deviceID{};  // empty until registered
  bool operator==(const SessionData&) const = default;
};

inline constexpr auto wireFields(json::Of<SessionData>) {
  return std::tuple{json::field("token", &SessionData::token), json::field("email", &SessionData::email),
                    json::field("deviceId", &SessionData::deviceID)};
}

class Session {
 public:
  // Loads dataDir/"session.json"; a missing or unreadable-as-JSON file gives an empty session.
  static Result<std::unique_ptr<Session>> openSession(const DataDir& dataDir);

  SessionData get() const;
  // Writes the file first; memory changes only when the write succeeded.
  Status set(const std::string& token, const std::string& email, const std::string& deviceID);
  // Empties memory, then deletes the file (a missing file is no error).
  Status clear();

 private:
  Session(DataDir dir, SessionData d) : dir_(std::move(dir)), cur_(std::move(d)) {}

  mutable std::mutex mu_;  // held across the file operation
  const DataDir dir_;
  SessionData cur_;
};

}  // namespace tormel::settings
