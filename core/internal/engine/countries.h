#pragma once
// The service's country list behind a short-lived cache, and its records as the interface shows them.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "base/clock.h"
#include "base/context.h"
#include "engine/state.h"

namespace tormel::engine {

// The service's country record as the interface shows it.
CountryInfo toCountry(const backend::Country& c);

using CountryList = std::shared_ptr<const std::vector<backend::Country>>;

class Countries {
 public:
  // ttl: how long a list is kept; zero or less asks the service every time.
  Countries(std::shared_ptr<backend::ConnectionService> service, std::shared_ptr<Clock> clock,
            std::chrono::milliseconds ttl);

  // The list, from the cache while it is fresh; concurrent readers wait for one refill.
  Result<CountryList> list(const Context& ctx);
  // Never fails: without a list, a record named after the code.
  CountryInfo lookup(const Context& ctx, const std::string& code);
  // The same from the list as last fetched, whatever its age, without asking the service or waiting
  // for a refill.
  CountryInfo cached(const std::string& code) const;

 private:
  const std::shared_ptr<backend::ConnectionService> service_;
  const std::shared_ptr<Clock> clock_;
  const std::chrono::milliseconds ttl_;
  // Locks, taken with no other: fillMu_ for a whole refill (service call included), then mu_ for the
  // fields only.
  std::mutex fillMu_;
  mutable std::mutex mu_;
  CountryList list_;
  SteadyClock::time_point at_;
};

}  // namespace tormel::engine
