#pragma once
// The embedded interface files: a table generated at build time (tools/embed.cpp) from the built web
// interface, each file one complete Brotli stream, found through a perfect hash over the paths.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tormel::desktop {

struct WebAsset {
  std::string_view path;  // "/index.html", "/assets/index-Cd1lXNlf.js"...
  std::span<const uint8_t> brotli;
  size_t plainSize;
};

// The hashes of one page's inline scripts.
struct PageScripts {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct WebAssets {
  std::span<const WebAsset> entries;
  std::span<const int16_t> slots;  // power-of-two table: slot -> entry index, -1 when empty
  uint32_t seed;
  std::span<const std::string_view> scriptHashes;  // "'sha256-…'" of every embedded script file
  std::span<const PageScripts> inlineScripts;

  // Exact, case-sensitive match on the whole path.
  const WebAsset* find(std::string_view path) const;
};

// The table of this program (one generated table is linked into each program).
extern const WebAssets WEB_ASSETS;

// The perfect hash's function, shared with the generator: FNV-1a from a seed, then a final mix.
constexpr uint32_t pathHash(std::string_view path, uint32_t seed) {
  uint32_t h = 2166136261u ^ seed;
  for (char c : path) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  return h;
}

// The file's content; a damaged or truncated stream is an error.
Result<std::string> decompress(const WebAsset& asset);

// The content type that a path's extension stands for.
std::string_view contentType(std::string_view path);

// The policy text with these script hashes added to its script sources.
std::string policyWithHashes(std::string_view policy, std::span<const std::string_view> hashes,
                             std::span<const std::string_view> more = {});

// What the window gets for a request path: the entry found (path, then path + ".html", then
// path + "/index.html", finally "/index.html"), its content and type, and for HTML pages the policy
// with every script hash and the page's own inline-script hashes.
struct ServedFile {
  std::string_view path;
  std::string body;
  std::string_view contentType;
  std::optional<std::string> policy;
};
Result<ServedFile> serveAsset(const WebAssets& assets, std::string_view policy, std::string_view path);

}  // namespace tormel::desktop
