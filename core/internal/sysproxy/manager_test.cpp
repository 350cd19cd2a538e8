// The manager over a platform that models one setting: the user's own, or the proxy it was pointed at.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/temp_dir.h"
#include "sysproxy/sysproxy.h"

namespace tormel::sysproxy {
namespace {

using namespace std::chrono_literals;

// Each of snapshot, set and restore logs its call before looking at its injected error, so failed
// attempts show up in calls too, while current changes only on success. A default-constructed
// Error means the call succeeds.
class FakePlatform : public Platform {
 public:
  std::string current = "user";  // what the system's settings are
  std::string platformName = "darwin";
  Error snapshotErr, setErr, restoreErr;
  std::vector<std::string> calls;

  std::string name() override { return platformName; }
  Result<json::Value> snapshot() override {
    calls.push_back("snapshot");
    if (snapshotErr) return fail(snapshotErr);
    return json::parse(R"({"settings":)" + json::encode(current) + "}");
  }
  Status set(const std::string& host, int64_t port, const json::Value& snap) override {
    calls.push_back("set " + host + ":" + std::to_string(port) + " " + snap.dump());
    if (setErr) return fail(setErr);
    current = "proxy " + host + ":" + std::to_string(port);
    return ok();
  }
  Status restore(const json::Value& snap) override {
    calls.push_back("restore " + snap.dump());
    if (restoreErr) return fail(restoreErr);
    current = snap.find("settings")->asString();
    return ok();
  }
};

// The 120 ms at the end come out as ".12" in the backup text, since the format drops trailing
// zeros.
SysTime fixedNow() { return SysTime(std::chrono::milliseconds(1772357400120)); }  // 2026-03-01T09:30:00.12Z

// Members initialise in declaration order: tmp_ must come before dir_, backup_ and m_, which are
// built from it, and p_ before m_, which shares it.
class ManagerTest : public ::testing::Test {
 protected:
  TempDir tmp_{"tormel-sysproxy"};
  const std::string dir_ = tmp_.path();
  const std::string backup_ = dir_ + "/system-proxy-backup.json";
  std::shared_ptr<FakePlatform> p_ = std::make_shared<FakePlatform>();
  std::shared_ptr<Manager> m_ = NewWith(heldDir(dir_), p_, fixedNow);

  bool backupExists() const { return std::filesystem::exists(backup_); }
  void writeBackup(const std::string& text) {
    // A failed ASSERT in a helper returns from the helper only; the calling test carries on.
    ASSERT_TRUE(writeFile(backup_, text));
  }
};

TEST_F(ManagerTest, ApplyWritesTheBackupThenRestorePutsTheSettingsBack) {
  ASSERT_TRUE(m_->apply("127.0.0.1", 53211));
  EXPECT_TRUE(m_->active());
  EXPECT_EQ(p_->current, "proxy 127.0.0.1:53211");
  EXPECT_EQ(p_->calls, (std::vector<std::string>{"snapshot", R"(set 127.0.0.1:53211 {"settings":"user"})"}));
  EXPECT_EQ(readFile(backup_).value_or(""),
            R"({"platform":"darwin","createdAt":"2026-03-01T09:30:00.12Z","host":"127.0.0.1","port":53211,)"
            R"("snapshot":{"settings":"user"}})");
  EXPECT_EQ(fileMode(backup_), 0600u);
  EXPECT_EQ(fileMode(dir_), 0700u);
  // A save goes by way of this temporary name, which must be gone once it has succeeded.
  EXPECT_FALSE(std::filesystem::exists(backup_ + ".tmp"));

  p_->calls.clear();
  ASSERT_TRUE(m_->restore());
  EXPECT_FALSE(m_->active());
  EXPECT_EQ(p_->current, "user");
  EXPECT_EQ(p_->calls, (std::vector<std::string>{R"(restore {"settings":"user"})"}));
  EXPECT_FALSE(backupExists());

  // Nothing saved: nothing to do.
  p_->calls.clear();
  ASSERT_TRUE(m_->restore());
  EXPECT_TRUE(p_->calls.empty());
  EXPECT_FALSE(m_->active());
}

TEST_F(ManagerTest, ApplyTwiceKeepsTheUsersOwnSettings) {
  ASSERT_TRUE(m_->apply("127.0.0.1", 1111));
  p_->calls.clear();
  ASSERT_TRUE(m_->apply("127.0.0.1", 2222));
  EXPECT_EQ(p_->calls, (std::vector<std::string>{R"(restore {"settings":"user"})", "snapshot",
                                                 R"(set 127.0.0.1:2222 {"settings":"user"})"}));
  EXPECT_NE(readFile(backup_).value_or("").find(R"("port":2222,"snapshot":{"settings":"user"})"), std::string::npos);
  ASSERT_TRUE(m_->restore());
  EXPECT_EQ(p_->current, "user");
}

// Covers the two steps that can fail before set: the snapshot, then the save. Neither may leave a
// backup that a later restore would act on, nor alter the settings.
TEST_F(ManagerTest, FailuresBeforeTheSettingsChangeLeaveNothingBehind) {
  p_->snapshotErr = Error("lecture impossible");
  auto st = m_->apply("127.0.0.1", 8080);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(p_->snapshotErr));
  EXPECT_FALSE(backupExists());

  // The backup cannot be written (a folder stands where its temporary file goes): the settings are
  // not touched.
  p_->snapshotErr = Error();
  p_->calls.clear();
  ASSERT_TRUE(mkdirAll(backup_ + ".tmp", 0700));
  EXPECT_FALSE(m_->apply("127.0.0.1", 8080));
  // The snapshot was taken but set was never reached, which shows that the save comes between
  // them.
  EXPECT_EQ(p_->calls, (std::vector<std::string>{"snapshot"}));
  EXPECT_EQ(p_->current, "user");
  EXPECT_FALSE(m_->active());
}

TEST_F(ManagerTest, FailedSetIsUndoneAndTheBackupGoesOnlyOnceTheSettingsAreBack) {
  p_->setErr = Error("réglage refusé");
  auto st = m_->apply("127.0.0.1", 8080);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "réglage refusé");
  EXPECT_TRUE(st.error().is(p_->setErr));
  // The last call is the undo made by apply itself, fed with the snapshot it had just taken.
  EXPECT_EQ(p_->calls.back(), R"(restore {"settings":"user"})");
  EXPECT_FALSE(backupExists());
  EXPECT_FALSE(m_->active());

  // The undo fails too: the backup stays for the next attempt.
  p_->restoreErr = Error("restauration refusée");
  // The previous round removed its backup, so this apply gets past its opening restore and fails
  // at set, then at the undo. The error returned is still the one from set.
  st = m_->apply("127.0.0.1", 8080);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(p_->setErr));
  EXPECT_TRUE(backupExists());
  EXPECT_FALSE(m_->active());

  // Until a restore succeeds, apply refuses with the restore's cause; the file stays.
  p_->setErr = Error();
  p_->calls.clear();
  st = m_->apply("127.0.0.1", 8080);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "restauration des réglages précédents : restauration refusée");
  EXPECT_TRUE(st.error().is(p_->restoreErr));
  // The single call is the opening restore; neither a new snapshot, which could have captured
  // half-changed settings, nor set was attempted.
  EXPECT_EQ(p_->calls.size(), 1u);
  st = m_->restore();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(p_->restoreErr));
  EXPECT_TRUE(backupExists());

  p_->restoreErr = Error();
  ASSERT_TRUE(m_->restore());
  EXPECT_FALSE(backupExists());
}

// Runs five unusable backups through three operations, fifteen rounds in all. The "wrong type"
// text names the right platform but gives the port as a string, so decoding alone must reject it;
// the "other platform" text decodes well and is rejected by its name.
TEST_F(ManagerTest, StaleBackupsAreDeletedWithoutBeingApplied) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"platform\":\"darwin\",\"snap"},
      {"wrong type", R"({"platform":"darwin","port":"8080"})"},
      {"other platform", R"({"platform":"windows","host":"127.0.0.1","port":8080,"snapshot":{"settings":"x"}})"},
      {"no platform", R"({"snapshot":{"settings":"x"}})"},
      {"empty", ""},
  };
  // Operations 0 and 1 only clear the stale file, while 2 goes on to save a backup of its own.
  std::function<Status()> ops[] = {[&] { return m_->restore(); }, [&] { return m_->restoreStale(); },
                                   [&] { return m_->apply("127.0.0.1", 8080); }};
  for (const auto& c : cases) {
    for (size_t op = 0; op < std::size(ops); ++op) {
      SCOPED_TRACE(std::string(c.name) + ", operation " + std::to_string(op));
      writeBackup(c.text);
      p_->calls.clear();
      ASSERT_TRUE(ops[op]());
      // A stale snapshot handed to the platform would be logged as a "restore" call, whichever
      // operation ran.
      for (const auto& call : p_->calls) EXPECT_FALSE(call.starts_with("restore")) << call;
      // After apply a file is expected to exist, but it is the new backup, so its absence is
      // checked for the first two only.
      if (op < 2) {
        EXPECT_FALSE(backupExists());
      }
      // Undoes what operation 2 applied, so the next round starts from "user" again; after the
      // other two it finds no file and does nothing.
      ASSERT_TRUE(m_->restore());
      EXPECT_EQ(p_->current, "user");
    }
  }
}

TEST_F(ManagerTest, RestoreStaleRestoresOnceWithOneLogLine) {
  // No backup: nothing runs, nothing is logged.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(m_->restoreStale());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(p_->calls.empty());

  // What a process that ended while applied leaves behind.
  ASSERT_TRUE(m_->apply("127.0.0.1", 8080));
  // A second manager over the same folder and platform plays the restarted process: its own active
  // flag starts false, so only the file can tell it what to restore.
  auto next = NewWith(heldDir(dir_), p_, fixedNow);
  p_->calls.clear();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(next->restoreStale());
  // The first call deleted the backup, so this one stops at the existence check, before the log
  // line.
  ASSERT_TRUE(next->restoreStale());
  std::string log = testing::internal::GetCapturedStderr();
  const std::string line = "proxy système : restauration des réglages d'origine après une fermeture brutale\n";
  ASSERT_GE(log.size(), line.size());
  // Only the tail is compared, which leaves room for a prefix before the message. As find gives
  // the first occurrence, its matching the tail's position proves there is just one.
  EXPECT_EQ(log.substr(log.size() - line.size()), line);
  EXPECT_EQ(log.find(line), log.size() - line.size()) << "logged more than once: " << log;
  EXPECT_EQ(p_->calls, (std::vector<std::string>{R"(restore {"settings":"user"})"}));
  EXPECT_EQ(p_->current, "user");
  EXPECT_FALSE(backupExists());

  // A failing restore is returned and keeps the backup for the next start.
  ASSERT_TRUE(m_->apply("127.0.0.1", 8080));
  p_->restoreErr = Error("restauration refusée");
  testing::internal::CaptureStderr();
  auto st = next->restoreStale();
  // Ends the capture and drops the text, since this part checks only the error and the file.
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(p_->restoreErr));
  EXPECT_TRUE(backupExists());
}

// A folder at the backup's path makes the read fail instead of reporting that there is no backup.
// That must not be treated as stale: nothing is deleted, and apply stops before its first platform
// call.
TEST_F(ManagerTest, UnreadableBackupIsKeptAndReported) {
  ASSERT_TRUE(mkdirAll(backup_, 0700));  // cannot be read as a file
  auto st = m_->restore();
  ASSERT_FALSE(st);
  EXPECT_TRUE(backupExists());
  st = m_->apply("127.0.0.1", 8080);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "restauration des réglages précédents : fichier refusé, laissé tel quel : " + backup_ +
                                   " (pas un fichier ordinaire)");
  EXPECT_TRUE(p_->calls.empty());
}

TEST(Mock, CountsWhatItIsAsked) {
  Mock m;
  m.setErr(Error("refusé"));
  EXPECT_FALSE(m.apply("127.0.0.1", 8080));
  // A refused apply is not counted and does not make the mock active, so the restore below has
  // nothing to count.
  EXPECT_EQ(m.applies(), 0);
  EXPECT_FALSE(m.active());
  ASSERT_TRUE(m.restore());
  EXPECT_EQ(m.restores(), 0);  // never active

  m.setErr(Error());
  ASSERT_TRUE(m.apply("127.0.0.1", 8080));
  // Unlike the real manager, the mock does no restore between two applies; it counts both and
  // keeps the latest host and port.
  ASSERT_TRUE(m.apply("127.0.0.1", 9090));
  EXPECT_TRUE(m.active());
  EXPECT_EQ(m.applies(), 2);
  EXPECT_EQ(m.host(), "127.0.0.1");
  EXPECT_EQ(m.port(), 9090);
  ASSERT_TRUE(m.restore());
  ASSERT_TRUE(m.restore());
  // The first restore cleared the active flag, so the second succeeds without being counted.
  EXPECT_EQ(m.restores(), 1);
  ASSERT_TRUE(m.restoreStale());
  EXPECT_EQ(m.stale(), 1);
}

}  // namespace
}  // namespace tormel::sysproxy
