// The service's country list behind a short-lived cache, and its view for the interface.
#include "engine/engine.h"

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

Result<CountryList> Engine::countryList(const Context& ctx) {
  // Held across the service call, so concurrent readers wait for one refill.
  std::lock_guard lk(cache_.mu);
  if (cache_.list && clock_->now() - cache_.at < o_.timing.countriesTTL) return cache_.list;
  auto fresh = o_.backend->countries(ctx);
  if (!fresh) return fail(fresh.error());
  // A null answer is no list: nothing to keep, the next call asks again.
  if (!*fresh) return std::make_shared<const std::vector<backend::Country>>();
  cache_.list = std::make_shared<const std::vector<backend::Country>>(std::move(**fresh));
  cache_.at = clock_->now();
  return cache_.list;
}

Result<std::vector<CountryInfo>> Engine::countries(const Context& ctx) {
  auto list = countryList(ctx);
  if (!list) return fail(guard(list.error()));
  std::vector<CountryInfo> out;
  out.reserve((*list)->size());
  for (const auto& c : **list) out.push_back(toCountry(c));
  return out;
}

CountryInfo Engine::lookupCountry(const Context& ctx, const std::string& code) {
  if (auto list = countryList(ctx)) {
    for (const auto& c : **list)
      if (c.code == code) return toCountry(c);
  }
  return CountryInfo{.code = code, .name = code};
}

}  // namespace tormel::engine
