#pragma once
// One budget for the descriptors the process may hold at once, shared by all that holds them: a
// reserve for the process's own, the API's connections, and the local proxy's clients and upstream
// connections. Each bounds what it holds by its share, so that none can starve another.
#include <cstddef>

namespace tormel {

struct DescriptorBudget {
  // The process's files, the service's connections, pipes of the tools it runs, its event loops.
  static constexpr size_t Own = 64;
  // The API's places for connections that have not shown the token.
  static constexpr size_t Untrusted = 128;
  // What the shares below never exceed, however high the limit.
  static constexpr size_t MostHeld = 4096;
  static constexpr size_t MostProxyClients = 2048;
  static constexpr size_t MostProxyIdle = 32;

  // The API: streams open with the token, and connections with the token kept between requests.
  size_t streams = 0, kept = 0;
  // The local proxy: clients served at once, each with up to one upstream connection, and idle
  // upstream connections kept for later requests.
  size_t proxyClients = 0, proxyIdle = 0;

  // The shares for a process that may open `descriptors` at once. What is left past the reserve and
  // the untrusted places goes a quarter to the streams, a quarter to the kept connections (each at
  // least 4), and half to the proxy: an eighth of that to its idle connections, what remains to its
  // clients at two descriptors each (at least 4).
  static DescriptorBudget of(size_t descriptors);
};

}  // namespace tormel
