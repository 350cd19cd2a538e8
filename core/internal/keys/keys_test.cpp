/*
 * Runs Load against real files in a temporary directory, through the whole life of the two key
 * files. A first start creates them and a later one must read back the same identity; files
 * already present are used as written, with a loose mode tightened. Links, undecodable content and
 * a vanished folder must each end in an error that leaves what was found untouched. The tests look
 * at the error text as well as the disk, since both are part of what Load promises.
 */
#include "keys/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/temp_dir.h"

namespace tormel::keys {
namespace {

class KeyDir : public ::testing::Test {
 protected:
  std::string file(const char* n) { return joinPath(dir_, n); }
  static mode_t modeOf(const std::string& p) { return fileMode(p); }
  TempDir tmp_{"tormel-keys"};
  // Must stay declared after tmp_: members are initialised in declaration order, and this one
  // reads tmp_.
  const std::string dir_ = tmp_.path();
};

TEST_F(KeyDir, FirstStartCreatesBothFilesAndSecondStartReadsThem) {
  auto first = Load(heldDir(dir_));
  ASSERT_TRUE(first) << first.error().text();
  for (const char* name : {"wireguard.key", "signing.key"}) {
    auto text = readFile(file(name));
    ASSERT_TRUE(text);
    // A 32-byte key takes 11 base64 groups of 4 characters, so 44, and the newline makes 45.
    EXPECT_EQ(text->size(), 45u) << name;
    EXPECT_EQ(text->back(), '\n');
    EXPECT_EQ(modeOf(file(name)), 0600u);
  }
  auto second = Load(heldDir(dir_));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->WireGuardPublicBase64(), first->WireGuardPublicBase64());
  EXPECT_EQ(second->SigningPublicBase64(), first->SigningPublicBase64());
  // Catches one secret being used for, or reported as, both keys.
  EXPECT_NE(first->WireGuardPublicBase64(), first->SigningPublicBase64());
  // No leftovers from the creation.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
}

// A link in place of a key, even to root's own file, is refused before anything changes: the file it
// leads to keeps its mode.
TEST_F(KeyDir, ALinkInPlaceOfAKeyIsNeitherFollowedNorRepaired) {
  struct Case {
    const char* name;
    // symlink and link both take the existing path first and the new one second, so one pointer
    // type serves both cases.
    int (*plant)(const char* target, const char* at);
    std::string why;
  } cases[] = {
      {"symbolic link", ::symlink, "lien symbolique"},
      {"hard link", ::link, "2 liens au lieu d'un"},
  };
  // The target sits outside the key folder. Both folders must share a filesystem, since a hard
  // link cannot cross from one to another.
  TempDir other("tormel-keys-victim");
  std::string victim = other.file("victim");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link left by the previous round, not the file it leads to; on the first round
    // there is nothing to remove, which is no error.
    std::filesystem::remove(file("wireguard.key"));
    // The content is a well-formed key, so only the link can cause the refusal. Mode 0644 differs
    // from the 0600 that Load gives its own files, so a repair made through the link would show.
    ASSERT_TRUE(atomicWrite(victim, "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=\n", 0644));
    ASSERT_EQ(c.plant(victim.c_str(), file("wireguard.key").c_str()), 0);
    auto id = Load(heldDir(dir_));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), "fichier refusé, laissé tel quel : " + file("wireguard.key") + " (" + c.why + ")");
    EXPECT_EQ(modeOf(victim), 0644u);
    // The refusal comes before the other, absent key is created.
    EXPECT_FALSE(std::filesystem::exists(file("signing.key")));
  }
}

TEST_F(KeyDir, StoredKeysAreUsedAsWritten) {
  // RFC 8032 test 1 seed, RFC 7748 Alice's key.
  ASSERT_TRUE(atomicWrite(file("signing.key"), "  nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=\n\n"));
  ASSERT_TRUE(atomicWrite(file("wireguard.key"), "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=\n"));
  ::chmod(file("signing.key").c_str(), 0644);
  auto id = Load(heldDir(dir_));
  ASSERT_TRUE(id) << id.error().text();
  // A mode that is too wide is narrowed, not refused, unlike a link.
  EXPECT_EQ(modeOf(file("signing.key")), 0600u);
  EXPECT_EQ(hexEncode(id->signPublic()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(hexEncode(id->wgPublic()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Ed25519 signatures are deterministic: the same key and message give the same bytes.
  auto s1 = id->Sign(crypto::bytesOf("reçu"));
  auto s2 = id->Sign(crypto::bytesOf("reçu"));
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *s2);
  auto pub = base64Decode(id->SigningPublicBase64());
  crypto::Key32 pk;
  std::copy(pub->begin(), pub->end(), pk.begin());
  EXPECT_TRUE(crypto::ed25519Verify(pk, crypto::bytesOf("reçu"), *s1));
}

TEST_F(KeyDir, UnreadableKeyStopsWithItsName) {
  // 31 and 33 bytes both encode to 44 characters, just as 32 do, so the length of the text cannot
  // tell them apart; the decoded size has to be checked. An empty file counts as unreadable, not
  // as absent, so no new key replaces it.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"wireguard.key", base64Encode(std::string(31, 'a')) + "\n"},
      {"wireguard.key", base64Encode(std::string(33, 'a')) + "\n"},
      {"signing.key", "not base64 at all\n"},
      {"signing.key", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file("wireguard.key"));
    std::filesystem::remove(file("signing.key"));
    ASSERT_TRUE(atomicWrite(file(c.name), c.content));
    auto id = Load(heldDir(dir_));
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().text(), std::string("clé illisible : ") + c.name);
    EXPECT_EQ(*readFile(file(c.name)), c.content);  // left for the user to fix
  }
}

TEST_F(KeyDir, RemovedFolderIsAnError) {
  ASSERT_EQ(::mkdir(file("gone").c_str(), 0700), 0);
  // Taken while the folder still exists and removed afterwards, so it is Load that meets the
  // missing folder.
  auto gone = heldDir(file("gone"));
  ASSERT_EQ(::rmdir(file("gone").c_str()), 0);
  auto id = Load(gone);
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().text().find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace tormel::keys
