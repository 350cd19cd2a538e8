// Drives the real system proxy manager (the macOS platform through networksetup and osascript) for the
// end-to-end test, one command per line on standard input, one answer per line ("ok" or "err TEXT"):
//   apply HOST PORT
//   restore
//   stale
// Usage: sysproxy_e2e_driver DATADIR
#include <iostream>
#include <string>
#include <vector>

#include "driver.h"
#include "sysproxy/sysproxy.h"

using namespace tormel;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sysproxy_e2e_driver DATADIR" << std::endl;
    return 2;
  }
  auto m = sysproxy::New(e2e::dataFolder(argv[1]));
  std::string line;
  std::vector<std::string> w;
  while (e2e::readCommand(line, w)) {
    Status st;
    if (w[0] == "apply" && w.size() == 3)
      st = m->apply(w[1], std::stoll(w[2]));
    else if (w[0] == "restore" && w.size() == 1)
      st = m->restore();
    else if (w[0] == "stale" && w.size() == 1)
      st = m->restoreStale();
    else
      st = fail("commande inconnue : " + line);
    e2e::answer(st);
  }
  return 0;
}
