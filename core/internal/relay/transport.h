#pragma once
// The relay's traffic transport. Counters are cumulative since creation; start() and stop() may be
// called any number of times in any order.
#include <cstdint>
#include <mutex>

#include "base/error.h"

namespace tormel::relay {

struct Counters {
  uint64_t up = 0;
  uint64_t down = 0;
  bool operator==(const Counters&) const = default;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Counters counters() = 0;
  virtual Status start() = 0;
  virtual void stop() = 0;
};

// Carries no traffic. With simulate set, every read of the counters while running adds one step's
// worth of traffic (2 MB up, 18 MB down), so the simulated system reports plausible volumes.
class StubTransport final : public Transport {
 public:
  static constexpr uint64_t stepUp = 2'000'000;
  static constexpr uint64_t stepDown = 18'000'000;

  explicit StubTransport(bool simulate = false) : simulate(simulate) {}
  Counters counters() override;
  Status start() override;
  void stop() override;
  bool running() const;

  const bool simulate;

 private:
  mutable std::mutex mu_;
  bool running_ = false;
  uint64_t up_ = 0;
  uint64_t down_ = 0;
};

}  // namespace tormel::relay
