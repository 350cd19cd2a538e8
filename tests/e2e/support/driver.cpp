/*
 * Turns lines of standard input into word lists and results into single answer lines, so a
 * driver's loop is readCommand, a choice on the first word, then one answer. Failures travel as
 * Status or Result to answer, which flattens them; a data folder that cannot be opened ends the
 * process instead.
 */
#include "driver.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "base/encoding.h"
#include "base/strings.h"

namespace tormel::e2e {

bool readCommand(std::string& line, std::vector<std::string>& words) {
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    words.clear();
    for (std::string s; in >> s;) words.push_back(s);
    if (!words.empty()) return true;
  }
  return false;
}

DataDir dataFolder(const std::string& path) {
  auto made = mkdirAll(path, 0700);
  auto d = made ? DataDir::open(path) : Result<DataDir>(fail(made.error()));
  if (!d) {
    std::cerr << d.error().text() << std::endl;
    std::exit(2);
  }
  return std::move(*d);
}

std::vector<std::string> list(const std::string& s) {
  // Words are split on whitespace, so an empty one cannot be typed; "-" holds its place and keeps
  // later words at their index.
  if (s == "-") return {};
  return split(s, ',');
}

namespace {

Status parseKey(const std::string& hex, tunnel::Key& out) {
  auto b = hexDecode(hex);
  // The copy below has no bound of its own, so the length must match exactly.
  if (!b || b->size() != out.size()) return fail("clé invalide");
  std::copy(b->begin(), b->end(), out.begin());
  return ok();
}

}  // namespace

Status parseTunnelConfig(const std::vector<std::string>& w, tunnel::Config& cfg) {
  if (w.size() < 8) return fail("réglages du tunnel incomplets");
  if (auto s = parseKey(w[1], cfg.privateKey); !s) return s;
  if (auto s = parseKey(w[2], cfg.peerPublicKey); !s) return s;
  cfg.endpoint = w[3];
  cfg.address = w[4];
  cfg.dns = list(w[5]);
  cfg.allowedIPs = list(w[6]);
  cfg.mtu = std::stoi(w[7]);
  return ok();
}

std::string oneLine(std::string text) {
  // A line break inside an error text would read as a second answer.
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

void answer(const Status& s, const std::string& okText) {
  std::cout << (s ? okText : "err " + oneLine(s.error().text())) << std::endl;
}

void answerStats(const Result<tunnel::Stats>& st) {
  if (!st) return answer(fail(st.error()));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(st->lastHandshake.time_since_epoch()).count();
  answer(ok(), strf("ok %d %d %d %d", st->rxBytes, st->txBytes, ns, st->latencyMs));
}

}  // namespace tormel::e2e
