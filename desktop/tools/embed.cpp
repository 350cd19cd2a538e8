// Build-time generator of the embedded files.
//
//   embed web DIR OUT.cpp         every file under DIR as WEB_ASSETS (Brotli, 22-bit window), with the
//                                 hashes of its scripts and of each page's inline scripts
//   embed blob NAME FILE OUT.cpp  FILE's bytes as `extern const std::span<const uint8_t> NAME`
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "web_assets.h"

namespace fs = std::filesystem;
using tormel::desktop::pathHash;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::cerr << "embed: " << message << "\n";
  std::exit(1);
}

std::string readAll(const fs::path& p) {
  auto text = tormel::readFile(p.string());
  if (!text) die(text.error().text());
  return std::move(*text);
}

void writeAll(const fs::path& p, const std::string& text) {
  if (auto st = tormel::writeFile(p.string(), text, 0644); !st) die(st.error().text());
}

std::string brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    die("brotli failed");
  out.resize(size);
  return out;
}

// The policy source of a script's text: 'sha256-' + base64 of its SHA-256 + '.
std::string scriptHash(const std::string& text) {
  auto d = tormel::crypto::sha256(text);
  return "'sha256-" + tormel::base64Encode(std::span<const uint8_t>(d)) + "'";
}

// The texts of the page's script elements without a src attribute, line ends as the HTML parser
// leaves them (CR LF and CR become LF).
std::vector<std::string> inlineScripts(const std::string& html) {
  std::vector<std::string> out;
  std::string low = tormel::lowerAscii(html);
  for (size_t at = 0; (at = low.find("<script", at)) != std::string::npos;) {
    size_t p = at + 7;
    if (p >= low.size() || !(low[p] == '>' || low[p] == '/' || isspace(static_cast<unsigned char>(low[p])))) {
      at = p;
      continue;
    }
    bool hasSrc = false;
    char quote = 0;
    size_t nameStart = std::string::npos;
    for (; p < low.size(); ++p) {
      char c = low[p];
      if (quote) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>' || c == '=' || c == '/' || isspace(static_cast<unsigned char>(c))) {
        if (nameStart != std::string::npos && low.compare(nameStart, p - nameStart, "src") == 0 && p - nameStart == 3)
          hasSrc = true;
        nameStart = std::string::npos;
        if (c == '>') break;
        if (c == '=') {
          // Skip an unquoted value.
          size_t v = p + 1;
          while (v < low.size() && isspace(static_cast<unsigned char>(low[v]))) ++v;
          if (v < low.size() && low[v] != '"' && low[v] != '\'') {
            while (v < low.size() && low[v] != '>' && !isspace(static_cast<unsigned char>(low[v]))) ++v;
            p = v - 1;
          }
        }
      } else if (nameStart == std::string::npos) {
        nameStart = p;
      }
    }
    size_t bodyStart = p + 1;
    size_t end = low.find("</script", bodyStart);
    if (end == std::string::npos) break;
    if (!hasSrc) {
      std::string text;
      for (size_t i = bodyStart; i < end; ++i) {
        if (html[i] == '\r') {
          text += '\n';
          if (i + 1 < end && html[i + 1] == '\n') ++i;
        } else {
          text += html[i];
        }
      }
      out.push_back(std::move(text));
    }
    at = end;
  }
  return out;
}

void appendBytes(std::string& out, const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out += "0x";
    out += hex[b >> 4];
    out += hex[b & 15];
    out += (i % 24 == 23) ? ",\n" : ",";
  }
}

std::string cString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct File {
  std::string path;
  std::string plain;
  std::string packed;
};

// The smallest power-of-two table and seed that give every path its own slot.
std::pair<uint32_t, std::vector<int16_t>> perfectHash(const std::vector<File>& files) {
  for (size_t size = 1; size <= 1u << 14; size <<= 1) {
    if (size < files.size()) continue;
    for (uint32_t seed = 0; seed < 100000; ++seed) {
      std::vector<int16_t> slots(size, -1);
      bool ok = true;
      for (size_t i = 0; i < files.size() && ok; ++i) {
        auto& s = slots[pathHash(files[i].path, seed) & (size - 1)];
        if (s >= 0) ok = false;
        s = static_cast<int16_t>(i);
      }
      if (ok) return {seed, slots};
    }
  }
  die("no perfect hash found");
}

void web(const fs::path& dir, const fs::path& outPath) {
  std::vector<File> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), dir).generic_string();
    files.push_back({"/" + rel, readAll(it->path()), {}});
  }
  if (ec) die("cannot list " + dir.string() + ": " + ec.message());
  if (files.empty()) die("no file in " + dir.string());
  if (files.size() > 30000) die("too many files");
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

  std::vector<std::string> scriptHashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  for (auto& f : files) {
    f.packed = brotli(f.plain);
    if (f.path.ends_with(".js") || f.path.ends_with(".mjs")) scriptHashes.push_back(scriptHash(f.plain));
    if (f.path.ends_with(".html")) {
      std::vector<std::string> hashes;
      for (const auto& s : inlineScripts(f.plain)) hashes.push_back(scriptHash(s));
      pages.emplace_back(f.path, std::move(hashes));
    }
  }
  auto [seed, slots] = perfectHash(files);

  std::string out = "// Generated from " + dir.generic_string() + " by tools/embed.cpp: do not edit.\n";
  out += "#include \"web_assets.h\"\n\nnamespace tormel::desktop {\nnamespace {\n\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out += "// " + files[i].path + "\nconst uint8_t kFile" + std::to_string(i) + "[] = {\n";
    appendBytes(out, files[i].packed);
    out += "};\n";
  }
  out += "\nconst WebAsset kEntries[] = {\n";
  for (size_t i = 0; i < files.size(); ++i)
    out += "    {" + cString(files[i].path) + ", kFile" + std::to_string(i) + ", " + std::to_string(files[i].plain.size()) + "},\n";
  out += "};\n\nconst int16_t kSlots[] = {";
  for (size_t i = 0; i < slots.size(); ++i) out += (i ? ", " : "") + std::to_string(slots[i]);
  out += "};\n\nconst std::string_view kScriptHashes[] = {";
  for (const auto& h : scriptHashes) out += "\n    " + cString(h) + ",";
  if (scriptHashes.empty()) out += "\"\"";
  out += "\n};\n\n";
  for (size_t i = 0; i < pages.size(); ++i) {
    out += "const std::string_view kPage" + std::to_string(i) + "[] = {";
    for (const auto& h : pages[i].second) out += "\n    " + cString(h) + ",";
    if (pages[i].second.empty()) out += "\"\"";
    out += "\n};\n";
  }
  out += "\nconst PageScripts kPages[] = {\n";
  for (size_t i = 0; i < pages.size(); ++i) {
    std::string n = std::to_string(pages[i].second.size());
    out += "    {" + cString(pages[i].first) + ", std::span(kPage" + std::to_string(i) + ", " + n + ")},\n";
  }
  if (pages.empty()) out += "    {\"\", {}},\n";
  out += "};\n\n}  // namespace\n\n";
  out += "extern const WebAssets WEB_ASSETS{kEntries, kSlots, " + std::to_string(seed) + "u, std::span(kScriptHashes, " +
         std::to_string(scriptHashes.size()) + "), std::span(kPages, " + std::to_string(pages.size()) + ")};\n\n";
  out += "}  // namespace tormel::desktop\n";
  writeAll(outPath, out);
}

void blob(const std::string& name, const fs::path& file, const fs::path& outPath) {
  std::string bytes = readAll(file);
  std::string out = "// Generated from " + file.filename().string() + " by tools/embed.cpp: do not edit.\n";
  out += "#include <cstdint>\n#include <span>\n\nnamespace tormel::desktop {\nnamespace {\nconst uint8_t kBytes[] = {\n";
  appendBytes(out, bytes);
  out += "};\n}  // namespace\n\nextern const std::span<const uint8_t> " + name + "{kBytes, sizeof kBytes};\n\n";
  out += "}  // namespace tormel::desktop\n";
  writeAll(outPath, out);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "web") {
    web(a[1], a[2]);
  } else if (a.size() == 4 && a[0] == "blob") {
    blob(a[1], a[2], a[3]);
  } else {
    std::cerr << "usage: embed web DIR OUT.cpp | embed blob NAME FILE OUT.cpp\n";
    return 2;
  }
  return 0;
}
