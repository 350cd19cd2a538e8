#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "sysproxy/darwin.h"
#include "sysproxy/sysproxy.h"

namespace tormel::sysproxy {

const Error ErrUnsupported = Error::sentinel("proxy système non pris en charge sur cette plateforme");

namespace {

// The backup file's record.
struct Backup {
  std::string platform;
  std::string createdAt;
  std::string host;
  int64_t port = 0;
  json::Value snapshot;
};

constexpr auto wireFields(json::Of<Backup>) {
  return std::tuple{json::field("platform", &Backup::platform), json::field("createdAt", &Backup::createdAt),
                    json::field("host", &Backup::host), json::field("port", &Backup::port),
                    json::field("snapshot", &Backup::snapshot)};
}

class manager final : public Manager {
 public:
  manager(std::string dir, std::shared_ptr<Platform> p, NowFunc now)
      : dir_(std::move(dir)), path_(joinPath(dir_, kBackupFile)), p_(std::move(p)), now_(now) {}

  bool active() override {
    std::lock_guard lk(mu_);
    return active_;
  }

  Status apply(const std::string& host, int64_t port) override {
    std::lock_guard lk(mu_);
    // An earlier apply not yet restored is undone first, so the snapshot is of the user's own settings.
    if (auto st = restoreLocked(); !st) return fail(wrap(st.error(), "restauration des réglages précédents"));
    auto snap = p_->snapshot();
    if (!snap) return fail(snap.error());
    Backup b{p_->name(), formatRFC3339Nano(now_()), host, port, *snap};
    if (auto st = writeBackup(b); !st) return st;
    if (auto st = p_->set(host, port, *snap); !st) {
      // The backup goes only once the user's settings are known to be back.
      if (p_->restore(*snap)) removeBackup();
      return st;
    }
    active_ = true;
    return ok();
  }

  Status restore() override {
    std::lock_guard lk(mu_);
    return restoreLocked();
  }

  Status restoreStale() override {
    std::lock_guard lk(mu_);
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) return ok();
    logLine("proxy système : restauration des réglages d'origine après une fermeture brutale");
    return restoreLocked();
  }

 private:
  Status restoreLocked() {
    auto text = readFile(path_);
    if (!text) {
      if (!isNotExist(text.error())) return fail(text.error());
      active_ = false;
      return ok();
    }
    Backup b;
    // A backup that does not decode or that another platform wrote is stale: never applied.
    if (!json::decode(*text, b) || b.platform != p_->name()) {
      removeBackup();
      active_ = false;
      return ok();
    }
    if (auto st = p_->restore(b.snapshot); !st) return st;
    removeBackup();
    active_ = false;
    return ok();
  }

  Status writeBackup(const Backup& b) {
    json::Writer w;
    w.value(b);
    if (w.failed()) return fail("sauvegarde du proxy système : encodage impossible");
    if (auto st = mkdirAll(dir_, 0700); !st) return st;
    return atomicWrite(path_, w.text(), 0600);
  }

  void removeBackup() { ::unlink(path_.c_str()); }

  std::mutex mu_;
  const std::string dir_;
  const std::string path_;
  const std::shared_ptr<Platform> p_;
  const NowFunc now_;
  bool active_ = false;
};

}  // namespace

std::shared_ptr<Manager> New(const std::string& dir) { return NewWith(dir, NewDarwin()); }

std::shared_ptr<Manager> NewWith(const std::string& dir, std::shared_ptr<Platform> p, NowFunc now) {
  return std::make_shared<manager>(dir, std::move(p), now);
}

}  // namespace tormel::sysproxy
