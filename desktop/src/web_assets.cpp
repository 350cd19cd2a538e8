/*
 * Looks up embedded files by path, unpacks them and prepares the answer to a request. serveAsset
 * drives the rest: it tries several paths through find, decompresses the entry found, takes the
 * content type from that entry's path, and for HTML extends the policy with script hashes. Nothing
 * is cached, so each request decompresses its file again.
 */
#include "web_assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace tormel::desktop {

const WebAsset* WebAssets::find(std::string_view path) const {
  if (slots.empty()) return nullptr;
  // The mask stands for a modulo and holds only because the table size is a power of two: with 8
  // slots, the hash is cut to its low 3 bits.
  int16_t i = slots[pathHash(path, seed) & (slots.size() - 1)];
  // An unknown path also hashes to some slot, so the path comparison is what decides a match.
  if (i < 0 || static_cast<size_t>(i) >= entries.size() || entries[i].path != path) return nullptr;
  return &entries[i];
}

Result<std::string> decompress(const WebAsset& asset) {
  std::string out(asset.plainSize, '\0');
  // In and out parameter: the room available before the call, the bytes written after it.
  size_t size = out.size();
  // One call with the exact room: a stream that needs more input or more room is not this file.
  auto r = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                   reinterpret_cast<uint8_t*>(out.data()));
  // The size check catches a valid stream that ends short of plainSize, which the decoder itself
  // accepts.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plainSize)
    return fail("décompression de " + std::string(asset.path) + " impossible");
  return out;
}

std::string_view contentType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
      {".map", "application/json"},
  }};
  // A dot counts only after the last slash: in "/assets.d/README" the dot is at 7 and the slash at
  // 9, so there is no extension.
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string policyWithHashes(std::string_view policy, std::span<const std::string_view> hashes,
                             std::span<const std::string_view> more) {
  std::string out(policy);
  // The script directive starts the policy or follows "; ".
  size_t at = out.starts_with("script-src") ? 0 : out.find("; script-src");
  // Without a script directive the policy comes back unchanged and the hashes are dropped.
  if (at == std::string::npos) return out;
  // When found after "; ", at points to the semicolon before the directive, so the search starts
  // one further on. For "default-src 'self'; script-src 'self'; ..." at is 18 and end is 37.
  size_t end = out.find(';', at == 0 ? 0 : at + 1);
  if (end == std::string::npos) end = out.size();
  std::string added;
  for (auto list : {hashes, more})
    for (auto h : list) (added += ' ') += h;
  out.insert(end, added);
  return out;
}

Result<ServedFile> serveAsset(const WebAssets& assets, std::string_view policy, std::string_view path) {
  const WebAsset* found = assets.find(path);
  if (!found) found = assets.find(std::string(path) + ".html");
  if (!found) found = assets.find(std::string(path) + "/index.html");
  // The last resort answers even a missing script with the main page, so an error here means the
  // table lacks that page or the stream is damaged.
  if (!found) found = assets.find("/index.html");
  if (!found) return fail("aucun fichier pour " + std::string(path));
  auto body = decompress(*found);
  if (!body) return fail(body.error());
  // Path and type follow the entry found, not the request: "/index" is served as "/index.html"
  // with type text/html.
  ServedFile f{.path = found->path, .body = std::move(*body), .contentType = contentType(found->path)};
  if (f.contentType == "text/html") {
    // Stays empty for a page with no inline scripts listed; it then gets the shared script hashes
    // alone.
    std::span<const std::string_view> inlineHashes;
    for (const auto& page : assets.inlineScripts)
      if (page.page == found->path) inlineHashes = page.hashes;
    f.policy = policyWithHashes(policy, assets.scriptHashes, inlineHashes);
  }
  return f;
}

}  // namespace tormel::desktop
