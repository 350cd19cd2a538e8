// The embedded files against the folder they were built from (TORMEL_ASSETS_DIR), and how the window
// is served.
#include "web_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app_config.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"

namespace tormel::desktop {
namespace {

namespace fs = std::filesystem;

// Paths are made relative to the folder, with forward slashes and a leading "/", so that they
// compare directly with the table's paths.
std::set<std::string> builtFiles() {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(TORMEL_ASSETS_DIR))
    if (e.is_regular_file()) out.insert("/" + fs::relative(e.path(), TORMEL_ASSETS_DIR).generic_string());
  return out;
}

TEST(WebAssets, EveryEmbeddedFileDecompressesToTheBuiltFile) {
  auto files = builtFiles();
  ASSERT_FALSE(files.empty());
  std::set<std::string> embedded;
  for (const auto& e : WEB_ASSETS.entries) embedded.insert(std::string(e.path));
  // Comparing whole sets fails both for a built file missing from the table and for an entry whose
  // file is gone.
  EXPECT_EQ(embedded, files);
  for (const auto& path : files) {
    // Going through find, not the entries, also checks that the slots and the seed lead to each
    // file.
    const WebAsset* a = WEB_ASSETS.find(path);
    ASSERT_NE(a, nullptr) << path;
    auto plain = decompress(*a);
    ASSERT_TRUE(plain) << path;
    // The path already starts with "/", so it is appended to the folder as it is.
    EXPECT_EQ(*plain, *readFile(std::string(TORMEL_ASSETS_DIR) + path)) << path;
  }
}

// Hashes the built scripts afresh and looks for each result in the policy served with the main
// page, so a table generated from other script contents fails here.
TEST(WebAssets, EveryBuiltScriptHashIsInTheServedPolicy) {
  auto page = serveAsset(WEB_ASSETS, CONTENT_SECURITY_POLICY, "/index.html");
  ASSERT_TRUE(page && page->policy);
  size_t scripts = 0;
  for (const auto& path : builtFiles()) {
    if (!path.ends_with(".js")) continue;
    ++scripts;
    auto digest = crypto::sha256(*readFile(std::string(TORMEL_ASSETS_DIR) + path));
    std::string source = "'sha256-" + base64Encode(std::span<const uint8_t>(digest)) + "'";
    // A SHA-256 digest of 32 bytes takes 44 base64 characters; with the 8 of "'sha256-" and the
    // closing quote that makes 53.
    EXPECT_EQ(source.size(), 53u);
    EXPECT_NE(page->policy->find(source), std::string::npos) << path;
  }
  // The loop proves that no hash is missing; the equal count shows that the table has no extra
  // ones.
  EXPECT_EQ(WEB_ASSETS.scriptHashes.size(), scripts);
}

TEST(WebAssets, PolicyIsExactAndGainsTheHashesInItsScriptSources) {
  EXPECT_EQ(CONTENT_SECURITY_POLICY,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:47321 http://localhost:47321 "
            "ws://localhost:1420");
  EXPECT_EQ(CONTENT_SECURITY_POLICY.size(), 205u);

  // Short stand-alone texts are enough, because policyWithHashes inserts them without checking
  // their form.
  std::string_view hashes[] = {"'sha256-A'", "'sha256-B'"};
  std::string_view page[] = {"'sha256-C'"};
  EXPECT_EQ(policyWithHashes(CONTENT_SECURITY_POLICY, hashes, page),
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B' 'sha256-C'; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost "
            "http://127.0.0.1:47321 http://localhost:47321 ws://localhost:1420");
  // Covers the directive at the very start with no semicolon after it: the hashes go to the end of
  // the text, and the second list defaults to empty.
  EXPECT_EQ(policyWithHashes("script-src 'self'", hashes), "script-src 'self' 'sha256-A' 'sha256-B'");

  // Only HTML pages carry the policy.
  for (const auto& e : WEB_ASSETS.entries) {
    auto f = serveAsset(WEB_ASSETS, CONTENT_SECURITY_POLICY, e.path);
    ASSERT_TRUE(f) << e.path;
    EXPECT_EQ(f->policy.has_value(), e.path.ends_with(".html")) << e.path;
  }
}

TEST(WebAssets, FallbackOrder) {
  struct Case {
    std::string_view request, served;
  };
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/", "/index.html"},
      {"/index", "/index.html"},                 // + ".html"
      {"/no/such/file.js", "/index.html"},       // finally the page
      {"/INDEX.HTML", "/index.html"},            // exact, case-sensitive: found by the last fallback only
      {"/favicon.svg", "/favicon.svg"},
      {"/favicon.svg/", "/index.html"},
  };
  for (const auto& c : cases) {
    auto f = serveAsset(WEB_ASSETS, CONTENT_SECURITY_POLICY, c.request);
    ASSERT_TRUE(f) << c.request;
    EXPECT_EQ(f->path, c.served) << c.request;
  }
  // Asking find directly shows that the page served for such paths comes from the fallbacks in
  // serveAsset and not from a loose match.
  EXPECT_EQ(WEB_ASSETS.find("/INDEX.HTML"), nullptr);
  EXPECT_EQ(WEB_ASSETS.find("/index.htm"), nullptr);
}

// "/help" and "/help.html" have no entry, yet both slots are filled, so the path comparison in
// find has to reject them before "/help/index.html" is tried.
TEST(WebAssets, FolderPathServesItsIndexPage) {
  static const uint8_t empty[] = {0x06};  // an empty Brotli stream
  const WebAsset entries[] = {{"/index.html", empty, 0}, {"/help/index.html", empty, 0}};
  // As the generator does: a seed that gives each path its own slot.
  uint32_t seed = 0;
  while ((pathHash("/index.html", seed) & 1) == (pathHash("/help/index.html", seed) & 1)) ++seed;
  // Two slots give find a mask of 1, the same "& 1" used to choose the seed and fill the table.
  int16_t slots[2];
  slots[pathHash("/index.html", seed) & 1] = 0;
  slots[pathHash("/help/index.html", seed) & 1] = 1;
  // The table only views these local arrays, so they must outlive it.
  const WebAssets assets{entries, slots, seed, {}, {}};
  auto f = serveAsset(assets, CONTENT_SECURITY_POLICY, "/help");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path, "/help/index.html");
  EXPECT_EQ(f->body, "");
}

TEST(WebAssets, DamagedStreamIsAnError) {
  const WebAsset& index = *WEB_ASSETS.find("/index.html");
  WebAsset cut = index;
  // Half of the stream leaves the decoder short of input, so decoding itself fails.
  cut.brotli = index.brotli.first(index.brotli.size() / 2);
  EXPECT_FALSE(decompress(cut));
  WebAsset longer = index;
  // Here decoding succeeds but writes one byte less than plainSize, so the size comparison must
  // report the error.
  longer.plainSize += 1;
  EXPECT_FALSE(decompress(longer));
}

// Besides known extensions, the cases cover a name without a dot and a dot that belongs to a
// folder, which both get the general binary type.
TEST(WebAssets, ContentTypeByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},          {"/assets/index-Cd1lXNlf.js", "text/javascript"},
      {"/assets/a.css", "text/css"},         {"/favicon.svg", "image/svg+xml"},
      {"/logo.png", "image/png"},            {"/fonts/a.woff2", "font/woff2"},
      {"/data.json", "application/json"},    {"/assets.d/README", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(contentType(path), type) << path;
}

}  // namespace
}  // namespace tormel::desktop
