// The service's country list behind a short-lived cache, and its view for the interface.
#include "engine/countries.h"

namespace tormel::engine {

CountryInfo toCountry(const backend::Country& c) {
  CountryInfo v{
      .code = c.code,
      .name = c.name,
      .city = c.city,
      .source = c.source,
      .latencyMs = c.latencyMs,
      .premium = c.premium,
      .available = c.available,
      .modes = c.modes,
  };
  if (!c.availability.empty()) {
    v.availability = c.availability;
    v.ready = c.ready;
  } else {
    // An on-demand server that the service says nothing about has to be started first.
    v.availability = c.source == "demand" ? "cold" : c.source;
    v.ready = v.availability != "cold";
  }
  return v;
}

Countries::Countries(std::shared_ptr<backend::ConnectionService> service, std::shared_ptr<Clock> clock,
                     std::chrono::milliseconds ttl)
    : service_(std::move(service)), clock_(std::move(clock)), ttl_(ttl) {}

namespace {

CountryInfo findIn(const CountryList& list, const std::string& code) {
  if (list) {
    for (const auto& c : *list)
      if (c.code == code) return toCountry(c);
  }
  return CountryInfo{.code = code, .name = code};
}

}  // namespace

Result<CountryList> Countries::list(const Context& ctx) {
  std::lock_guard fill(fillMu_);
  {
    std::lock_guard lk(mu_);
    if (list_ && clock_->now() - at_ < ttl_) return list_;
  }
  auto fresh = service_->countries(ctx);
  if (!fresh) return fail(fresh.error());
  // A null answer is no list: nothing to keep, the next call asks again.
  if (!*fresh) return std::make_shared<const std::vector<backend::Country>>();
  auto kept = std::make_shared<const std::vector<backend::Country>>(std::move(**fresh));
  std::lock_guard lk(mu_);
  list_ = kept;
  at_ = clock_->now();
  return kept;
}

CountryInfo Countries::lookup(const Context& ctx, const std::string& code) {
  auto l = list(ctx);
  return findIn(l ? *l : nullptr, code);
}

CountryInfo Countries::cached(const std::string& code) const {
  std::lock_guard lk(mu_);
  return findIn(list_, code);
}

}  // namespace tormel::engine
