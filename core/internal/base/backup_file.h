#pragma once
// A record of what to put back on the host, kept in one file of the data folder: saved whole before
// each change, removed once everything is back, and read at the next start after an abrupt stop.
#include <optional>
#include <string>
#include <utility>

#include "base/datadir.h"
#include "base/json.h"

namespace tormel {

class BackupFile {
 public:
  // what names the record in errors ("sauvegarde du proxy système").
  BackupFile(DataDir dir, std::string name, std::string what)
      : dir_(std::move(dir)), name_(std::move(name)), what_(std::move(what)) {}

  template <class T>
  Status save(const T& record) const {
    json::Writer w;
    w.value(record);
    if (w.failed()) return fail(what_ + " : encodage impossible");
    return dir_.write(name_, w.text(), 0600);
  }
  // The saved text; nullopt when there is none.
  Result<std::optional<std::string>> read() const {
    auto text = dir_.read(name_);
    if (text) return std::optional<std::string>(std::move(*text));
    if (isNotExist(text.error())) return std::optional<std::string>();
    return fail(text.error());
  }
  bool exists() const { return dir_.exists(name_); }
  // Best effort: a backup left behind is only put back once more, which is harmless.
  void remove() const { (void)dir_.remove(name_); }

 private:
  DataDir dir_;
  std::string name_;
  std::string what_;
};

}  // namespace tormel
