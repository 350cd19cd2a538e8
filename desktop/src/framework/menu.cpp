/*
 * Turns the page's JSON menu into a list of items, and shortcut text into modifier flags and a key
 * name. The first bad entry or shortcut fails the whole menu, so a caller never gets part of one.
 */
#include "framework/menu.h"

#include "base/strings.h"

namespace tormel::desktop::fw {

Result<Accelerator> parseAccelerator(std::string_view text) {
  Accelerator a;
  auto parts = split(text, '+');
  // Every part but the last is a modifier, matched without regard to case; an empty or unknown one
  // is an error.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& m = parts[i];
    if (equalFoldAscii(m, "CmdOrCtrl") || equalFoldAscii(m, "CommandOrControl") || equalFoldAscii(m, "Ctrl") ||
        equalFoldAscii(m, "Control") || equalFoldAscii(m, "Cmd") || equalFoldAscii(m, "Command"))
      a.primary = true;
    else if (equalFoldAscii(m, "Shift"))
      a.shift = true;
    else if (equalFoldAscii(m, "Alt") || equalFoldAscii(m, "Option"))
      a.alt = true;
    else if (equalFoldAscii(m, "Super") || equalFoldAscii(m, "Meta"))
      a.super = true;
    else
      return fail("raccourci invalide : " + std::string(text));
  }
  // The key's name is not checked against known keys here, only for being empty.
  a.key = parts.back();
  if (a.key.empty()) return fail("raccourci invalide : " + std::string(text));
  // Only a single letter is lowered: "Q" becomes "q", while "F5" keeps its capital.
  if (a.key.size() == 1 && a.key[0] >= 'A' && a.key[0] <= 'Z') a.key[0] = static_cast<char>(a.key[0] - 'A' + 'a');
  return a;
}

Result<std::vector<MenuItem>> parseMenu(const json::Value& items) {
  if (!items.isArray()) return fail(std::string("menu : une liste d'entrées est attendue"));
  std::vector<MenuItem> out;
  for (const auto& v : items.items()) {
    std::string type;
    MenuItem m;
    std::string accel;
    auto st = json::readObject(v, [&](json::Fields& f) {
      f("type", type)("id", m.id)("text", m.text)("enabled", m.enabled)("accelerator", accel);
    });
    if (!st || !v.isObject()) return fail(std::string("menu : entrée invalide"));
    if (type == "separator") {
      out.push_back(MenuItem{.separator = true});
      continue;
    }
    // Clicks are reported by id, so an item without one is refused.
    if (type != "item" || m.id.empty()) return fail(std::string("menu : entrée invalide"));
    if (!accel.empty()) {
      auto a = parseAccelerator(accel);
      if (!a) return fail(a.error());
      m.accelerator = *a;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tormel::desktop::fw
