#pragma once
// The engine's nine periods.
#include <chrono>

namespace tormel::engine {

using Duration = std::chrono::milliseconds;

struct Timing {
  Duration provisionPoll{0};
  Duration monitor{0};
  Duration switchCheck{0};
  Duration stale{0};
  Duration backoffBase{0};
  Duration backoffMax{0};
  Duration receiptRetry{0};
  Duration countriesTTL{0};
  Duration relayTick{0};
  bool operator==(const Timing&) const = default;
};

Timing DefaultTiming();

}  // namespace tormel::engine
