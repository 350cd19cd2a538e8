/*
 * Holds the sign-in record in memory and mirrors it to a file, with one lock covering both so they
 * change together. Opening reads the file once; later reads are answered from memory.
 */
#include "base/files.h"
#include "settings/settings.h"

namespace tormel::settings {

namespace {
const char kFile[] = "session.json";
}

Result<std::unique_ptr<Session>> Session::openSession(const DataDir& dataDir) {
  SessionData d;
  auto data = dataDir.read(kFile);
  if (!data) {
    // Only a missing file counts as signed out; other read errors stop the opening.
    if (!isNotExist(data.error())) return fail(data.error());
  } else if (!json::decode(*data, d)) {
    d = SessionData{};  // an unreadable session only signs the device out
  }
  return std::unique_ptr<Session>(new Session(dataDir, std::move(d)));
}

SessionData Session::get() const {
  std::lock_guard lock(mu_);
  return cur_;
}

Status Session::set(const std::string& token, const std::string& email, const std::string& deviceID) {
  std::lock_guard lock(mu_);
  SessionData next{token, email, deviceID};
  if (auto st = dir_.write(kFile, json::encode(next)); !st) return st;
  cur_ = std::move(next);
  return {};
}

Status Session::clear() {
  std::lock_guard lock(mu_);
  cur_ = SessionData{};
  return dir_.remove(kFile);
}

}  // namespace tormel::settings
