/*
 * Splits a descriptor limit into shares; at 192 or fewer nothing is left to divide, so only the
 * minimums of 4 remain, with no idle proxy connections.
 */
#include "base/descriptors.h"

#include <algorithm>

namespace tormel {

DescriptorBudget DescriptorBudget::of(size_t descriptors) {
  const size_t rest = descriptors > Own + Untrusted ? descriptors - Own - Untrusted : 0;
  DescriptorBudget b;
  b.streams = b.kept = std::clamp<size_t>(rest / 4, 4, MostHeld);
  const size_t proxy = rest / 2;
  b.proxyIdle = std::min(proxy / 8, MostProxyIdle);
  b.proxyClients = std::clamp<size_t>((proxy - b.proxyIdle) / 2, 4, MostProxyClients);
  return b;
}

}  // namespace tormel
