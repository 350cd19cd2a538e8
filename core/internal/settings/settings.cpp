/*
 * Loads, checks and changes the preferences, kept as an immutable snapshot behind a shared
 * pointer. A change holds mu_ throughout, copies the current snapshot, edits the copy, saves it
 * and then publishes it. Readers take only curMu_, so a slow file write does not hold them up.
 */
#include "settings/settings.h"

#include "base/strings.h"

namespace tormel::settings {

namespace {
const char kFile[] = "settings.json";
}

Status Settings::validate() const {
  if (protocol != "auto" && protocol != "tcp") return fail(strf("protocole inconnu : %q", protocol));
  if (language != "en" && language != "fr") return fail(strf("langue inconnue : %q", language));
  if (theme != "auto" && theme != "dark" && theme != "light") return fail(strf("apparence inconnue : %q", theme));
  if (excludedApps.size() > kMaxExcludedApps) return fail("trop d'apps exclues");
  return {};
}

Result<std::unique_ptr<Store>> Store::open(const DataDir& dataDir) {
  Settings s;
  auto data = dataDir.read(kFile);
  if (!data) {
    if (!isNotExist(data.error())) return fail(data.error());
  } else {
    // Decode into a scratch copy: a read that fails half-way must not leave a mix behind.
    Settings loaded;
    if (auto st = json::decode(*data, loaded); !st) return fail(wrap(st.error(), "réglages illisibles"));
    // A file that breaks a rule is dropped whole; it stays on disk until the next save.
    if (loaded.validate()) s = std::move(loaded);
  }
  return std::unique_ptr<Store>(new Store(dataDir, std::make_shared<const Settings>(std::move(s))));
}

Settings Store::get() const { return *current(); }

std::shared_ptr<const Settings> Store::current() const {
  std::lock_guard lk(curMu_);
  return cur_;
}

void Store::publish(Settings s) {
  // Built before the lock to keep it short; readers holding the old snapshot keep it unchanged.
  auto next = std::make_shared<const Settings>(std::move(s));
  std::lock_guard lk(curMu_);
  cur_ = std::move(next);
}

Status Store::save(const Settings& s) const { return dir_.write(kFile, json::encodeIndented(s)); }

Result<Settings> Store::patch(std::string_view raw) {
  std::lock_guard lock(mu_);
  const auto cur = current();
  Settings next = *cur;
  // Decodes over a copy of the current values, so absent keys keep them and a failed decode
  // touches only the copy.
  if (auto st = json::decode(raw, next); !st) return fail(st.error());
  // Undoes whatever the patch put in recents.
  next.recents = cur->recents;
  if (auto st = next.validate(); !st) return fail(st.error());
  if (auto st = save(next); !st) return fail(st.error());
  publish(next);
  return next;
}

void Store::addRecent(const std::string& code) {
  std::lock_guard lock(mu_);
  const auto cur = current();
  Settings next = *cur;
  // Rebuilt with code in front and its older entry skipped: A B C D E plus C gives C A B D E,
  // while plus F gives F A B C D and drops E.
  next.recents.clear();
  next.recents.push_back(code);
  for (const auto& c : cur->recents) {
    if (next.recents.size() >= kMaxRecents) break;
    if (c != code) next.recents.push_back(c);
  }
  if (save(next)) publish(std::move(next));
}

}  // namespace tormel::settings
