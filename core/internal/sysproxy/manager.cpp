/*
 * Points the system's proxy at a host and port while keeping a way back on disk. Applying undoes
 * any earlier backup, takes a snapshot, saves it and only then changes the settings; restoring
 * reads that file, hands its snapshot to the platform and deletes it. The file, not the in-memory
 * flag, decides whether there is something to restore, so a new process can finish what a previous
 * one left.
 */
#include "base/backup_file.h"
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
  // This order is also the key order in the saved text.
  return std::tuple{json::field("platform", &Backup::platform), json::field("createdAt", &Backup::createdAt),
                    json::field("host", &Backup::host), json::field("port", &Backup::port),
                    json::field("snapshot", &Backup::snapshot)};
}

class manager final : public Manager {
 public:
  manager(DataDir dir, std::shared_ptr<Platform> p, NowFunc now)
      : file_(std::move(dir), kBackupFile, "sauvegarde du proxy système"), p_(std::move(p)), now_(now) {}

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
    // Saved before set runs, so a process that dies halfway still leaves the snapshot for
    // restoreStale.
    if (auto st = file_.save(b); !st) return st;
    if (auto st = p_->set(host, port, *snap); !st) {
      // The backup goes only once the user's settings are known to be back.
      if (p_->restore(*snap)) file_.remove();
      // The caller gets set's error even when the undo failed too; the kept backup makes the next
      // apply or restore try again.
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
    if (!file_.exists()) return ok();
    logLine("proxy système : restauration des réglages d'origine après une fermeture brutale");
    return restoreLocked();
  }

 private:
  // Callers already hold mu_, which is not recursive, so this must not lock it again.
  Status restoreLocked() {
    auto text = file_.read();
    if (!text) return fail(text.error());
    if (!*text) {
      active_ = false;
      return ok();
    }
    Backup b;
    // A backup that does not decode or that another platform wrote is stale: never applied.
    if (!json::decode(**text, b) || b.platform != p_->name()) {
      file_.remove();
      active_ = false;
      return ok();
    }
    // Returning here leaves the file and active_ as they were, so a later call can retry.
    if (auto st = p_->restore(b.snapshot); !st) return st;
    file_.remove();
    active_ = false;
    return ok();
  }

  std::mutex mu_;
  const BackupFile file_;
  const std::shared_ptr<Platform> p_;
  const NowFunc now_;
  bool active_ = false;
};

}  // namespace

std::shared_ptr<Manager> New(const DataDir& dir) { return NewWith(dir, NewDarwin()); }

std::shared_ptr<Manager> NewWith(const DataDir& dir, std::shared_ptr<Platform> p, NowFunc now) {
  return std::make_shared<manager>(dir, std::move(p), now);
}

}  // namespace tormel::sysproxy
