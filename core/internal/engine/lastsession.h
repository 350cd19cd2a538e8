#pragma once
// The last session and its verification record, kept in "last-session.json" across restarts and
// forgotten at sign-out.
#include <mutex>
#include <optional>
#include <string>

#include "base/datadir.h"
#include "engine/verification.h"

namespace tormel::engine {

class LastSessionStore {
 public:
  // Loads the file of dir; without a folder everything stays in memory only.
  explicit LastSessionStore(std::optional<DataDir> dir);

  void remember(Verification verif, LastSession last);
  // A new exit (and session id) for the session remembered; its verification record stays.
  void rememberExit(LastSession last);
  void forget();

  struct Known {
    std::optional<Verification> verif;  // none before any session
    LastSession last;
  };
  Known known() const;

  // Writes what is remembered now (tests: a write that comes after a forget finds nothing).
  void persist();

 private:
  void persistLocked();  // fileMu_ held

  const std::optional<DataDir> dir_;
  // Writes and deletions of the file happen in the order of the changes they follow, so a session
  // forgotten at sign-out can never be written back by a write that started before. Order: fileMu_,
  // then mu_; readers take only mu_, never held across the disk.
  std::mutex fileMu_;
  mutable std::mutex mu_;
  std::optional<Verification> verif_;
  LastSession last_;
};

}  // namespace tormel::engine
