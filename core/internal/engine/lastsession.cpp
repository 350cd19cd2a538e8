// The last session and its verification record, kept in "last-session.json" across restarts.
#include <cstdio>

#include "base/files.h"
#include "engine/engine.h"

namespace tormel::engine {

namespace {

// The file's record.
struct PersistedSession {
  std::string sessionId;
  int64_t openedAt = 0;
  backend::Exit exit;
  GatewayInfo gateway;
  backend::Attestation attestation;
  int64_t checkedAt = 0;
};

void toJson(json::Writer& w, const PersistedSession& v) {
  w.object([&] {
    w.field("sessionId", v.sessionId);
    w.field("openedAt", v.openedAt);
    w.field("exit", v.exit);
    w.field("gateway", v.gateway);
    w.field("attestation", v.attestation);
    w.field("checkedAt", v.checkedAt);
  });
}

Status fromJson(const json::Value& j, PersistedSession& v) {
  return json::readObject(j, [&](json::Fields& f) {
    f("sessionId", v.sessionId)("openedAt", v.openedAt)("exit", v.exit)("gateway", v.gateway)(
        "attestation", v.attestation)("checkedAt", v.checkedAt);
  });
}

}  // namespace

std::string Engine::lastPath() const {
  if (o_.dir.empty()) return "";
  return joinPath(o_.dir, "last-session.json");
}

// Writes and deletions of the file happen in the order of the changes they follow (lastMu_), so a
// session forgotten at sign-out can never be written back by a write that started before.
void Engine::rememberSession(Verification verif, LastSession last) {
  std::lock_guard file(lastMu_);
  {
    std::lock_guard lk(mu_);
    verif_ = std::move(verif);
    last_ = std::move(last);
  }
  persistLast();
}

void Engine::rememberExit(LastSession last) {
  std::lock_guard file(lastMu_);
  {
    std::lock_guard lk(mu_);
    last_ = std::move(last);
  }
  persistLast();
}

void Engine::persistLast() {
  std::string path = lastPath();
  if (path.empty()) return;
  PersistedSession rec;
  {
    std::lock_guard lk(mu_);
    if (!verif_ || last_.id.empty()) return;
    rec = PersistedSession{last_.id, last_.openedAt, last_.exit, verif_->gateway, verif_->att, verif_->checkedAt};
  }
  json::Writer w;
  w.value(rec);
  if (w.failed()) return;
  (void)atomicWrite(path, w.text(), 0600);
}

void Engine::loadLast() {
  std::string path = lastPath();
  if (path.empty()) return;
  auto text = readFile(path);
  if (!text) return;
  PersistedSession rec;
  if (!json::decode(*text, rec) || rec.sessionId.empty()) return;
  std::lock_guard lk(mu_);
  verif_ = Verification{.checkedAt = rec.checkedAt, .gateway = rec.gateway, .sessionId = rec.sessionId,
                        .att = rec.attestation};
  last_ = LastSession{rec.sessionId, rec.openedAt, rec.exit};
}

void Engine::forgetLast() {
  std::lock_guard file(lastMu_);
  {
    std::lock_guard lk(mu_);
    verif_.reset();
    last_ = LastSession{};
  }
  std::string path = lastPath();
  if (!path.empty()) std::remove(path.c_str());
}

Engine::Known Engine::lastKnown() {
  std::lock_guard lk(mu_);
  if (!verif_ || last_.id.empty()) return Known{};
  return Known{verif_, last_, st_.status == kConnected || st_.status == kOffline};
}

}  // namespace tormel::engine
