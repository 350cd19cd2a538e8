// The country list's cache and the country records the interface shows.
#include "engine/countries.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "backend/mock.h"
#include "base/fake_clock.h"

namespace tormel::engine {
namespace {

using namespace std::chrono_literals;

// The simulated service whose country list the test sets, counting the calls.
class ListedCountries : public backend::Mock {
 public:
  Result<std::optional<std::vector<backend::Country>>> answer = std::vector<backend::Country>{};
  std::atomic<int> calls = 0;
  std::function<void()> during;  // runs inside the call, before it answers

  Result<std::optional<std::vector<backend::Country>>> countries(const Context&) override {
    ++calls;
    if (during) during();
    return answer;
  }
};

backend::Country country(std::string code, std::string source, std::string availability = "", bool ready = false) {
  return backend::Country{.code = code, .name = "n-" + code, .city = "c-" + code, .source = source,
                          .availability = availability, .ready = ready, .latencyMs = 40, .available = true};
}

class CountriesTest : public ::testing::Test {
 protected:
  Countries make(std::chrono::milliseconds ttl) { return Countries(service_, clock_, ttl); }

  std::shared_ptr<ListedCountries> service_ = std::make_shared<ListedCountries>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  Context ctx_ = Context::background();
};

TEST(CountryView, DerivesAvailability) {
  struct Case {
    backend::Country in;
    std::string availability;
    bool ready;
  } cases[] = {
      {country("KR", "demand"), "cold", false},
      {country("KR", "demand", "", true), "cold", false},  // the service's ready is ignored
      {country("FR", "server"), "server", true},
      {country("GB", "relay"), "relay", true},
      {country("IN", "demand", "running", true), "running", true},
      {country("PE", "demand", "cold", true), "cold", true},  // a given availability keeps the service's ready
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.code + "/" + c.in.availability);
    auto v = toCountry(c.in);
    EXPECT_EQ(v.availability, c.availability);
    EXPECT_EQ(v.ready, c.ready);
    EXPECT_EQ(v.name, c.in.name);
    EXPECT_EQ(v.city, c.in.city);
  }
  auto withModes = country("FR", "server");
  withModes.modes = {"vpn"};
  withModes.timezone = "Europe/Paris";
  EXPECT_EQ(json::encode(toCountry(withModes)),
            R"({"code":"FR","name":"n-FR","city":"c-FR","source":"server","availability":"server","ready":true,)"
            R"("latencyMs":40,"premium":false,"available":true,"modes":["vpn"]})");
  EXPECT_EQ(json::encode(toCountry(country("FR", "server"))).find("modes"), std::string::npos);
}

TEST_F(CountriesTest, CacheLivesForItsLifetime) {
  Countries c = make(60s);
  service_->answer = std::vector{country("FR", "server"), country("KR", "demand")};

  auto first = c.list(ctx_);
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)->size(), 2u);
  EXPECT_EQ((**first)[1].code, "KR");  // the service's order
  clock_->advance(59s);
  service_->answer = std::vector{country("DE", "server")};
  EXPECT_EQ((*c.list(ctx_))->size(), 2u);
  EXPECT_EQ(service_->calls, 1);

  clock_->advance(1s);
  EXPECT_EQ((*c.list(ctx_))->size(), 1u);
  EXPECT_EQ(service_->calls, 2);

  // A failed refill gives the error, not the older list, and the next call asks again.
  clock_->advance(60s);
  service_->answer = tormel::fail(transportError("connection refused"));
  EXPECT_FALSE(c.list(ctx_));
  service_->answer = std::vector<backend::Country>{};
  auto empty = c.list(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->empty());
  EXPECT_EQ(json::encode(**empty), "[]");
  EXPECT_TRUE((*c.list(ctx_))->empty());  // an empty list is cached like any other
  EXPECT_EQ(service_->calls, 4);
}

// A null answer is no list: shown as [] but asked for again at once, where [] itself is kept.
TEST_F(CountriesTest, CacheKeepsAnEmptyListButNotANullAnswer) {
  Countries c = make(60s);
  service_->answer = std::optional<std::vector<backend::Country>>();
  auto none = c.list(ctx_);
  ASSERT_TRUE(none);
  EXPECT_EQ(json::encode(**none), "[]");
  EXPECT_EQ(c.lookup(ctx_, "FR"), (CountryInfo{.code = "FR", .name = "FR"}));
  EXPECT_EQ(service_->calls, 2);

  service_->answer = std::vector{country("FR", "server")};
  EXPECT_EQ((*c.list(ctx_))->size(), 1u);
  EXPECT_EQ(service_->calls, 3);
  EXPECT_EQ((*c.list(ctx_))->size(), 1u);  // now kept
  EXPECT_EQ(service_->calls, 3);
}

TEST_F(CountriesTest, ZeroLifetimeAlwaysAsks) {
  Countries c = make(0ms);
  service_->answer = std::vector{country("FR", "server")};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.list(ctx_));
  EXPECT_EQ(service_->calls, 3);
}

TEST_F(CountriesTest, LookupNeverFails) {
  Countries c = make(60s);
  service_->answer = std::vector{country("FR", "server"), country("KR", "demand")};
  auto kr = c.lookup(ctx_, "KR");
  EXPECT_EQ(kr.name, "n-KR");
  EXPECT_EQ(kr.availability, "cold");
  auto unknown = c.lookup(ctx_, "fr");  // codes match exactly
  EXPECT_EQ(unknown, (CountryInfo{.code = "fr", .name = "fr"}));

  Countries offline = make(60s);
  service_->answer = tormel::fail(transportError("connection refused"));
  EXPECT_EQ(offline.lookup(ctx_, "FR"), (CountryInfo{.code = "FR", .name = "FR"}));
}

// What a connection shows before it has asked the service: the list as last fetched, however old,
// without a call and without waiting for a refill in progress.
TEST_F(CountriesTest, CachedNeverAsksNorWaits) {
  Countries c = make(60s);
  EXPECT_EQ(c.cached("KR"), (CountryInfo{.code = "KR", .name = "KR"}));
  EXPECT_EQ(service_->calls, 0);

  service_->answer = std::vector{country("FR", "server"), country("KR", "demand")};
  ASSERT_TRUE(c.list(ctx_));
  clock_->advance(1h);
  EXPECT_EQ(c.cached("KR").name, "n-KR");
  EXPECT_EQ(c.cached("DE"), (CountryInfo{.code = "DE", .name = "DE"}));
  EXPECT_EQ(service_->calls, 1);

  std::promise<void> entered, release;
  auto released = release.get_future().share();
  service_->during = [&, released] {
    entered.set_value();
    released.wait();
  };
  std::thread refill([&] { EXPECT_TRUE(c.list(ctx_)); });
  entered.get_future().wait();
  EXPECT_EQ(c.cached("FR").name, "n-FR");  // answered while the refill waits for the service
  release.set_value();
  refill.join();
}

}  // namespace
}  // namespace tormel::engine
