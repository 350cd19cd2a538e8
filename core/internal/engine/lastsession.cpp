/*
 * Keeps the last session and its verification record in memory and mirrors them to disk.
 * Construction loads the file; later, a change replaces the members under mu_, then writes or
 * deletes the file with fileMu_ still held. Saving and known() both need a verification record and
 * a non-empty session id, and treat anything less as no session.
 */
#include "engine/lastsession.h"

namespace tormel::engine {

namespace {

const char kFile[] = "last-session.json";

// The file's record.
struct PersistedSession {
  std::string sessionId;
  int64_t openedAt = 0;
  backend::Exit exit;
  GatewayInfo gateway;
  backend::Attestation attestation;
  int64_t checkedAt = 0;
};

constexpr auto wireFields(json::Of<PersistedSession>) {
  return std::tuple{json::field("sessionId", &PersistedSession::sessionId),
                    json::field("openedAt", &PersistedSession::openedAt),
                    json::field("exit", &PersistedSession::exit), json::field("gateway", &PersistedSession::gateway),
                    json::field("attestation", &PersistedSession::attestation),
                    json::field("checkedAt", &PersistedSession::checkedAt)};
}

}  // namespace

LastSessionStore::LastSessionStore(std::optional<DataDir> dir) : dir_(std::move(dir)) {
  if (!dir_) return;
  auto text = dir_->read(kFile);
  if (!text) return;
  PersistedSession rec;
  // Members are set only after the whole text has decoded, so a bad file leaves the store empty,
  // as on a first start.
  if (!json::decode(*text, rec) || rec.sessionId.empty()) return;
  verif_ = Verification{.checkedAt = rec.checkedAt, .gateway = rec.gateway, .sessionId = rec.sessionId,
                        .att = rec.attestation};
  // The file has a single session id: persistLocked() takes it from last_.id, and loading gives it
  // to both verif_ and last_.
  last_ = LastSession{rec.sessionId, rec.openedAt, rec.exit};
}

void LastSessionStore::remember(Verification verif, LastSession last) {
  std::lock_guard file(fileMu_);
  {
    std::lock_guard lk(mu_);
    verif_ = std::move(verif);
    last_ = std::move(last);
  }
  persistLocked();
}

void LastSessionStore::rememberExit(LastSession last) {
  std::lock_guard file(fileMu_);
  {
    std::lock_guard lk(mu_);
    last_ = std::move(last);
  }
  persistLocked();
}

void LastSessionStore::persist() {
  std::lock_guard file(fileMu_);
  persistLocked();
}

void LastSessionStore::persistLocked() {
  if (!dir_) return;
  PersistedSession rec;
  {
    std::lock_guard lk(mu_);
    // rememberExit() without a verification record changes memory only.
    if (!verif_ || last_.id.empty()) return;
    rec = PersistedSession{last_.id, last_.openedAt, last_.exit, verif_->gateway, verif_->att, verif_->checkedAt};
  }
  json::Writer w;
  w.value(rec);
  // A record that cannot be encoded leaves the previous file untouched.
  if (w.failed()) return;
  (void)dir_->write(kFile, w.text(), 0600);
}

void LastSessionStore::forget() {
  std::lock_guard file(fileMu_);
  {
    std::lock_guard lk(mu_);
    verif_.reset();
    last_ = LastSession{};
  }
  if (dir_) (void)dir_->remove(kFile);
}

LastSessionStore::Known LastSessionStore::known() const {
  std::lock_guard lk(mu_);
  if (!verif_ || last_.id.empty()) return Known{};
  return Known{verif_, last_};
}

}  // namespace tormel::engine
