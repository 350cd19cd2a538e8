// Drives the real system proxy manager (the macOS platform through networksetup and osascript) for the
// end-to-end test, one command per line on standard input, one answer per line ("ok" or "err TEXT"):
//   apply HOST PORT
//   restore
//   stale
// Usage: sysproxy_e2e_driver DATADIR
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sysproxy/sysproxy.h"

using namespace tormel;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sysproxy_e2e_driver DATADIR" << std::endl;
    return 2;
  }
  auto m = sysproxy::New(argv[1]);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    if (w.empty()) continue;
    Status st;
    if (w[0] == "apply" && w.size() == 3)
      st = m->apply(w[1], std::stoll(w[2]));
    else if (w[0] == "restore" && w.size() == 1)
      st = m->restore();
    else if (w[0] == "stale" && w.size() == 1)
      st = m->restoreStale();
    else
      st = fail("commande inconnue : " + line);
    if (st) {
      std::cout << "ok" << std::endl;
      continue;
    }
    std::string text = st.error().text();
    for (auto& c : text)
      if (c == '\n') c = ' ';
    std::cout << "err " << text << std::endl;
  }
  return 0;
}
