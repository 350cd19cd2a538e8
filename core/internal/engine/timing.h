/*
 * Bundles waiting times into one value type, compared field by field, with a function that
 * supplies working values. A default-constructed Timing is zero throughout, and a Ticker given
 * zero never ticks.
 */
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

inline Timing DefaultTiming() {
  using namespace std::chrono_literals;
  // Designated initialisers must follow the declaration order in Timing, so a field moved there
  // has to move here too.
  return Timing{.provisionPoll = 2s,
                .monitor = 2s,
                .switchCheck = 15s,
                .stale = 180s,
                .backoffBase = 5s,
                .backoffMax = 30s,
                .receiptRetry = 2s,
                .countriesTTL = 60s,
                .relayTick = 30s};
}

}  // namespace tormel::engine
