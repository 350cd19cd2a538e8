/*
 * Runs the settings and session stores against real files in a fresh temporary directory and
 * checks memory and disk together. A test usually seeds a JSON file or leaves it out, opens the
 * store, changes it, then compares what get() returns with the exact bytes on disk, often through
 * a second store opened on the same directory. Failures are provoked by putting directories where
 * files should be. The two stores treat bad content differently: unreadable settings make opening
 * fail, while an unreadable session opens as an empty one.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/temp_dir.h"

namespace tormel::settings {
namespace {

namespace fs = std::filesystem;

// Adds whole-file reads and writes to the shared temporary directory. Both use binary mode, so
// comparisons are on exact bytes.
class TempDir : public tormel::TempDir {
 public:
  TempDir() : tormel::TempDir("tormel-settings") {}
  void write(const std::string& name, const std::string& data) const {
    std::ofstream(file(name), std::ios::binary) << data;
  }
  // Gives nullopt when the file cannot be opened, which keeps a missing file distinct from an
  // empty one. Tests rely on this to prove that nothing was written.
  std::optional<std::string> read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Builds the same list that appsJson(n) spells as JSON: apps(2) is app0, app1. The two must stay
// in step, because the 100-app patch case compares one with the other.
std::vector<std::string> apps(size_t n) {
  std::vector<std::string> v;
  for (size_t i = 0; i < n; ++i) v.push_back("app" + std::to_string(i));
  return v;
}

// The comma is put before each element except the first, so appsJson(2) gives ["app0","app1"] and
// appsJson(0) gives [].
std::string appsJson(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? ",\"app" : "\"app") + std::to_string(i) + "\"";
  return s + "]";
}

// Starts from default settings and lets f change them, so a table row names just the fields that
// matter to it.
Settings with(std::function<void(Settings&)> f) {
  Settings s;
  f(s);
  return s;
}

// The exact encoding of default settings: key order, two-space indent, empty lists on one line and
// no newline at the end. A changed default or a reordered field shows up here.
const char kDefaultsFile[] =
    "{\n"
    "  \"killSwitch\": true,\n"
    "  \"launchAtBoot\": true,\n"
    "  \"publicWifi\": true,\n"
    "  \"dnsProtection\": true,\n"
    "  \"blockIpv6\": true,\n"
    "  \"protocol\": \"auto\",\n"
    "  \"language\": \"fr\",\n"
    "  \"theme\": \"auto\",\n"
    "  \"onboarded\": false,\n"
    "  \"excludedApps\": [],\n"
    "  \"recents\": []\n"
    "}";

// The rules are checked in the order protocol, language, theme, excluded apps, and the first one
// broken gives the message. Rows that break two rules at once pin that order. Values are matched
// with their case, so "TCP" and "Dark" are refused.
TEST(Settings, ValidateReportsTheFirstRuleBroken) {
  struct Case {
    const char* name;
    Settings s;
    const char* want;  // nullptr: valid
  };
  const Case cases[] = {
      {"defaults", Settings{}, nullptr},
      {"tcp, en, dark, 100 apps", with([](Settings& s) {
         s.protocol = "tcp";
         s.language = "en";
         s.theme = "dark";
         // 100 is the largest list accepted; a later row shows 101 being refused.
         s.excludedApps = apps(100);
       }),
       nullptr},
      {"light theme", with([](Settings& s) { s.theme = "light"; }), nullptr},
      {"protocol", with([](Settings& s) { s.protocol = "udp"; }), "protocole inconnu : \"udp\""},
      {"protocol is case-sensitive", with([](Settings& s) { s.protocol = "TCP"; }), "protocole inconnu : \"TCP\""},
      {"protocol before language", with([](Settings& s) {
         s.protocol = "";
         // Also invalid, yet the expected message mentions the protocol alone.
         s.language = "de";
       }),
       "protocole inconnu : \"\""},
      {"language", with([](Settings& s) { s.language = "de"; }), "langue inconnue : \"de\""},
      {"language before theme", with([](Settings& s) {
         s.language = "FR";
         s.theme = "x";
       }),
       "langue inconnue : \"FR\""},
      {"theme", with([](Settings& s) { s.theme = "Dark"; }), "apparence inconnue : \"Dark\""},
      {"quoting escapes quotes, backslashes and control characters",
       with([](Settings& s) { s.theme = "a\"b\\c\n"; }), "apparence inconnue : \"a\\\"b\\\\c\\n\""},
      {"theme before excluded apps", with([](Settings& s) {
         s.theme = "";
         // One app over the limit, but the empty theme is reported first.
         s.excludedApps = apps(101);
       }),
       "apparence inconnue : \"\""},
      {"101 excluded apps", with([](Settings& s) { s.excludedApps = apps(101); }), "trop d'apps exclues"},
      {"recents are not examined", with([](Settings& s) { s.recents = apps(9); }), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.s.validate();
    if (!c.want) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      // An ASSERT leaves the test function, so st.error() is not read from a successful status. It
      // also means the remaining rows are skipped.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

// A missing file is a normal first start: opening succeeds with defaults and leaves the directory
// without a settings file.
TEST(Store, NoFileGivesDefaultsAndWritesNothing) {
  TempDir dir;
  auto store = Store::open(heldDir(dir.path()));
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ((*store)->get(), Settings{});
  EXPECT_FALSE(dir.read("settings.json"));
  EXPECT_EQ(json::encodeIndented((*store)->get()), kDefaultsFile);
}

// Keys found in the file replace defaults and the rest keep theirs. A file that parses but breaks
// a validation rule is dropped as a whole: with language "de" and killSwitch false, killSwitch
// comes back as true, because no part of that file is kept.
TEST(Store, OpenReadsTheFileOverTheDefaults) {
  struct Case {
    const char* name;
    std::string file;
    Settings want;
  };
  const Case cases[] = {
      {"only the language", R"({"language":"en"})", with([](Settings& s) { s.language = "en"; })},
      {"every key", R"({"killSwitch":false,"launchAtBoot":false,"publicWifi":false,"dnsProtection":false,)"
                    R"("blockIpv6":false,"protocol":"tcp","language":"en","theme":"light","onboarded":true,)"
                    R"("excludedApps":["a","b"],"recents":["FR","DE"]})",
       Settings{false, false, false, false, false, "tcp", "en", "light", true, {"a", "b"}, {"FR", "DE"}}},
      {"keys in any case, exact match preferred", R"({"KILLSWITCH":false,"Theme":"dark","theme":"light"})",
       with([](Settings& s) {
         // KILLSWITCH still reaches killSwitch despite its case. Between "Theme" and "theme", the
         // value under the exact spelling is the one kept.
         s.killSwitch = false;
         s.theme = "light";
       })},
      {"unknown keys ignored", R"({"volume":11,"nested":{"language":"en"},"onboarded":true})",
       with([](Settings& s) { s.onboarded = true; })},
      {"nulls keep defaults and give empty lists", R"({"killSwitch":null,"language":null,"excludedApps":null})",
       Settings{}},
      {"a null document keeps the defaults", "null", Settings{}},
      {"an unsupported language drops the whole file", R"({"language":"de","killSwitch":false})", Settings{}},
      {"101 excluded apps drop the whole file",
       std::string(R"({"onboarded":true,"excludedApps":)") + appsJson(101) + "}", Settings{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("settings.json", c.file);
    auto store = Store::open(heldDir(dir.path()));
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ((*store)->get(), c.want);
    EXPECT_EQ(dir.read("settings.json"), c.file);  // never rewritten by opening
  }
}

// Content that cannot be decoded is an error here, unlike content that decodes but breaks a rule,
// which falls back to defaults. The rows cover empty and truncated text, text after the document,
// a top level that is not an object, wrong value types and bytes that are not UTF-8.
TEST(Store, OpenFailsOnUnreadableFiles) {
  const char* files[] = {
      "",
      "{",
      R"({"language":"en")",
      R"({"language":"en"} x)",
      "[]",
      R"("fr")",
      R"({"killSwitch":"yes"})",
      R"({"excludedApps":"a"})",
      R"({"excludedApps":[1]})",
      R"({"language":5})",
      "\xff\xfe{}",
  };
  for (const char* f : files) {
    SCOPED_TRACE(f);
    TempDir dir;
    dir.write("settings.json", f);
    auto store = Store::open(heldDir(dir.path()));
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().text().starts_with("réglages illisibles : ")) << store.error().text();
    // Being longer than the prefix proves that a cause follows it.
    EXPECT_GT(store.error().text().size(), std::string("réglages illisibles : ").size());
  }
}

// A failure to read the file at all must not be labelled as unreadable settings, so the prefix
// used for decoding errors has to be absent.
TEST(Store, OpenReturnsOtherReadFailures) {
  TempDir dir;
  // A directory at that path makes the read fail for root too, which removing file permissions
  // would not.
  fs::create_directory(dir.file("settings.json"));
  auto store = Store::open(heldDir(dir.path()));
  ASSERT_FALSE(store);
  EXPECT_FALSE(store.error().text().starts_with("réglages illisibles")) << store.error().text();
}

// Each row opens a store on the same starting file and applies one patch. An accepted patch must
// show the same result in the returned value, in get() and on disk; a refused one must leave both
// memory and file as they were.
TEST(Store, Patch) {
  // Both lists are filled, so a patch that wrongly cleared or replaced one would be noticed.
  Settings start = with([](Settings& s) {
    s.excludedApps = {"x"};
    s.recents = {"FR", "DE"};
  });
  struct Case {
    const char* name;
    std::string patch;
    const char* err;  // nullptr: accepted
    // Left as {} in refused rows, where the checks compare with start instead.
    Settings want;    // when accepted
  };
  const Case cases[] = {
      {"keys replace, others stay", R"({"killSwitch":false,"language":"en"})", nullptr, with([&](Settings& s) {
         // Replaces the defaults that with() created, so the expected value is the starting
         // settings plus the changes below.
         s = start;
         s.killSwitch = false;
         s.language = "en";
       })},
      {"recents cannot be set", R"({"recents":["JP"],"theme":"dark"})", nullptr, with([&](Settings& s) {
         s = start;
         // The theme is applied although the same patch carries recents: that key is skipped, not
         // treated as an error.
         s.theme = "dark";
       })},
      {"recents null is ignored too", R"({"recents":null})", nullptr, start},
      {"null empties a list", R"({"excludedApps":null})", nullptr, with([&](Settings& s) {
         s = start;
         // Null empties a list but leaves a text or boolean untouched, as a later row shows.
         s.excludedApps.clear();
       })},
      {"a list replaces the whole list", R"({"excludedApps":["a","b"]})", nullptr, with([&](Settings& s) {
         s = start;
         s.excludedApps = {"a", "b"};
       })},
      {"null leaves texts and booleans", R"({"language":null,"killSwitch":null})", nullptr, start},
      {"key case does not matter", R"({"ONBOARDED":true,"unknown":1})", nullptr, with([&](Settings& s) {
         s = start;
         s.onboarded = true;
       })},
      {"100 excluded apps", R"({"excludedApps":)" + appsJson(100) + "}", nullptr, with([&](Settings& s) {
         s = start;
         s.excludedApps = apps(100);
       })},
      {"101 excluded apps", R"({"excludedApps":)" + appsJson(101) + "}", "trop d'apps exclues", {}},
      {"protocol reported before language", R"({"protocol":"udp","language":"de"})",
       "protocole inconnu : \"udp\"", {}},
      {"theme", R"({"theme":"sepia","killSwitch":false})", "apparence inconnue : \"sepia\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Written with the store's own encoding, so after a refused patch the file can be compared
    // byte for byte.
    dir.write("settings.json", json::encodeIndented(start));
    auto store = Store::open(heldDir(dir.path()));
    ASSERT_TRUE(store);
    auto got = (*store)->patch(c.patch);
    if (!c.err) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ((*store)->get(), c.want);
      EXPECT_EQ(dir.read("settings.json"), json::encodeIndented(c.want));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
      EXPECT_EQ((*store)->get(), start);
      EXPECT_EQ(dir.read("settings.json"), json::encodeIndented(start));
    }
  }
}

// A patch applies completely or not at all. In the last row the theme is valid but onboarded has
// the wrong type, and the theme must still be the default afterwards. No file may appear either,
// since the store started without one.
TEST(Store, PatchRefusesUnreadableJSON) {
  const char* patches[] = {"", "{", R"({"killSwitch":"no"})", R"({"excludedApps":{}})", "[1]", "{} {}",
                           R"({"theme":"dark","onboarded":1})"};
  for (const char* p : patches) {
    SCOPED_TRACE(p);
    TempDir dir;
    auto store = Store::open(heldDir(dir.path()));
    ASSERT_TRUE(store);
    auto got = (*store)->patch(p);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().text().empty());
    EXPECT_EQ((*store)->get(), Settings{});
    EXPECT_FALSE(dir.read("settings.json"));
  }
}

TEST(Store, SavedFileFormat) {
  TempDir dir;
  auto store = Store::open(heldDir(dir.path()));
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->patch(R"({"excludedApps":["Mail <x>"],"theme":"dark"})"));
  (*store)->addRecent("FR");
  EXPECT_EQ(dir.read("settings.json"),
            "{\n"
            "  \"killSwitch\": true,\n"
            "  \"launchAtBoot\": true,\n"
            "  \"publicWifi\": true,\n"
            "  \"dnsProtection\": true,\n"
            "  \"blockIpv6\": true,\n"
            "  \"protocol\": \"auto\",\n"
            "  \"language\": \"fr\",\n"
            "  \"theme\": \"dark\",\n"
            "  \"onboarded\": false,\n"
            "  \"excludedApps\": [\n"
            "    \"Mail \\u003cx\\u003e\"\n"
            "  ],\n"
            "  \"recents\": [\n"
            "    \"FR\"\n"
            "  ]\n"
            "}");
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("settings.json").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file used while saving must be gone once the save has succeeded.
  EXPECT_FALSE(dir.read("settings.json.tmp"));

  // What was saved is what the next start reads.
  auto again = Store::open(heldDir(dir.path()));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get(), (*store)->get());
}

// The code moves to the front, older copies of it disappear and the list is cut to five. Adding CA
// to DE, FR, GB, US, JP gives CA, DE, FR, GB, US, so JP falls off the end; adding DE to DE, FR, DE
// leaves DE, FR.
TEST(Store, AddRecent) {
  struct Case {
    std::vector<std::string> before;
    std::string code;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"DE", "FR", "GB", "US", "JP"}, "FR", {"FR", "DE", "GB", "US", "JP"}},
      {{"DE", "FR", "GB", "US", "JP"}, "CA", {"CA", "DE", "FR", "GB", "US"}},
      {{}, "FR", {"FR"}},
      {{"FR", "DE"}, "FR", {"FR", "DE"}},
      {{"DE", "FR", "DE"}, "DE", {"DE", "FR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TempDir dir;
    // The list is seeded through the file because patch() ignores recents.
    dir.write("settings.json", json::encodeIndented(with([&](Settings& s) { s.recents = c.before; })));
    auto store = Store::open(heldDir(dir.path()));
    ASSERT_TRUE(store);
    (*store)->addRecent(c.code);
    EXPECT_EQ((*store)->get().recents, c.want);
    // A second store reads the file afresh, proving the new list was saved and not just held in
    // memory.
    auto again = Store::open(heldDir(dir.path()));
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->get().recents, c.want);
  }
}

// Memory must not run ahead of the disk: when the save fails, both patch() and addRecent() leave
// the previous settings in place.
TEST(Store, FailedSaveChangesNothing) {
  TempDir dir;
  Settings start = with([](Settings& s) { s.recents = {"DE"}; });
  dir.write("settings.json", json::encodeIndented(start));
  auto store = Store::open(heldDir(dir.path()));
  ASSERT_TRUE(store);
  // A directory in the way of the temporary file makes every save fail, even for root.
  fs::create_directory(dir.file("settings.json.tmp"));

  auto got = (*store)->patch(R"({"language":"en"})");
  ASSERT_FALSE(got);
  (*store)->addRecent("FR");
  // Language is still the default "fr" and recents still holds just DE, so neither change stuck.
  EXPECT_EQ((*store)->get(), start);
  EXPECT_EQ(dir.read("settings.json"), json::encodeIndented(start));
}

// Four threads make twenty changes each: thread 0 sets onboarded, thread 2 sets the theme, threads
// 1 and 3 add recents. If a change were built on an outdated copy, it could undo another thread's
// field, and the final checks would catch that.
TEST(Store, ConcurrentChangesAllReachTheFile) {
  TempDir dir;
  auto opened = Store::open(heldDir(dir.path()));
  ASSERT_TRUE(opened);
  // The threads share this reference, so opened must keep the store alive until they are joined.
  Store& store = **opened;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t % 2)
          store.addRecent("C" + std::to_string(t) + std::to_string(i));
        else
          ASSERT_TRUE(store.patch(t == 0 ? R"({"onboarded":true})" : R"({"theme":"dark"})"));
        Settings s = store.get();
        // Checked in the middle of the race, so the limit must hold in every copy a thread
        // obtains, not just at the end.
        EXPECT_LE(s.recents.size(), kMaxRecents);
      }
    });
  for (auto& th : threads) th.join();
  Settings s = store.get();
  EXPECT_TRUE(s.onboarded);
  EXPECT_EQ(s.theme, "dark");
  // Forty different codes were added, so the list ends up full.
  EXPECT_EQ(s.recents.size(), kMaxRecents);
  // The last write must match the final memory; an older state saved late would differ.
  EXPECT_EQ(dir.read("settings.json"), json::encodeIndented(s));
}

// ---------------------------------------------------------------- session

TEST(Session, OpenSession) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    SessionData want;
  };
  // In the last row the lone byte ff becomes ef bf bd, the UTF-8 form of the replacement character
  // U+FFFD, and the token is kept.
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"full", R"({"token":"t1","email":"a@b.fr","deviceId":"d1"})", {"t1", "a@b.fr", "d1"}},
      {"keys in any case, unknown keys ignored", R"({"TOKEN":"t1","DeviceID":"d1","x":[1]})", {"t1", "", "d1"}},
      {"truncated", R"({"token":"t1","email":"a@)", {}},
      {"not JSON", "token=t1", {}},
      {"empty", "", {}},
      {"wrong type drops everything", R"({"token":"t1","email":"a@b.fr","deviceId":7})", {}},
      {"not an object", R"(["t1"])", {}},
      {"invalid UTF-8 is replaced", "{\"token\":\"t\xff\"}", {"t\xef\xbf\xbd", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // An empty string still creates a file, of zero bytes; nullopt leaves the directory without
    // one.
    if (c.file) dir.write("session.json", *c.file);
    auto s = Session::openSession(heldDir(dir.path()));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ((*s)->get(), c.want);
    EXPECT_EQ(dir.read("session.json"), c.file);  // never rewritten by opening
  }
}

// Leniency covers content alone. When the path is a directory and cannot be read, opening reports
// the failure.
TEST(Session, OpenSessionReturnsOtherReadFailures) {
  TempDir dir;
  fs::create_directory(dir.file("session.json"));
  EXPECT_FALSE(Session::openSession(heldDir(dir.path())));
}

TEST(Session, SetWritesOneLineAndClearDeletes) {
  TempDir dir;
  auto s = Session::openSession(heldDir(dir.path()));
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->set("tok<&>", "a@b.fr", "d1"));
  EXPECT_EQ((*s)->get(), (SessionData{"tok<&>", "a@b.fr", "d1"}));
  EXPECT_EQ(dir.read("session.json"), R"({"token":"tok\u003c\u0026\u003e","email":"a@b.fr","deviceId":"d1"})");
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Empty values are stored like others; setting them does not delete the file as clear() does.
  ASSERT_TRUE((*s)->set("", "", ""));
  EXPECT_EQ(dir.read("session.json"), R"({"token":"","email":"","deviceId":""})");

  ASSERT_TRUE((*s)->set("t2", "c@d.fr", "d2"));
  auto again = Session::openSession(heldDir(dir.path()));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get(), (SessionData{"t2", "c@d.fr", "d2"}));

  ASSERT_TRUE((*s)->clear());
  EXPECT_EQ((*s)->get(), SessionData{});
  EXPECT_FALSE(dir.read("session.json"));
  EXPECT_TRUE((*s)->clear());  // no file: still fine
}

// set() must store before it changes memory: with the temporary path blocked, it fails and the
// earlier session stays in both places.
TEST(Session, FailedWritesKeepMemoryAndFile) {
  TempDir dir;
  dir.write("session.json", R"({"token":"t1","email":"a@b.fr","deviceId":"d1"})");
  auto s = Session::openSession(heldDir(dir.path()));
  ASSERT_TRUE(s);
  fs::create_directory(dir.file("session.json.tmp"));
  EXPECT_FALSE((*s)->set("t2", "c@d.fr", "d2"));
  EXPECT_EQ((*s)->get(), (SessionData{"t1", "a@b.fr", "d1"}));
  EXPECT_EQ(dir.read("session.json"), R"({"token":"t1","email":"a@b.fr","deviceId":"d1"})");
}

// clear() differs from a failed set(): it reports that the file could not be deleted, but the
// token is gone from memory all the same.
TEST(Session, FailedClearStillEmptiesMemory) {
  TempDir dir;
  auto s = Session::openSession(heldDir(dir.path()));
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->set("t1", "a@b.fr", "d1"));
  // A non-empty directory where the file should be cannot be unlinked.
  fs::remove(dir.file("session.json"));
  fs::create_directories(dir.file("session.json/x"));
  EXPECT_FALSE((*s)->clear());
  EXPECT_EQ((*s)->get(), SessionData{});
}

}  // namespace
}  // namespace tormel::settings
