#pragma once
// What the engine hands the local API besides its state: the bodies of requests and answers it builds
// itself, and its own refusals.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/records.h"
#include "base/error.h"
#include "base/json.h"

namespace tormel::engine {

// The engine's own refusals: an APIError whose message repeats the code.
Error apiErr(int status, const std::string& code);

// The body of GET /account.
struct Account {
  backend::User user;
  std::vector<backend::Device> devices;
  std::vector<backend::Plan> plans;
};
inline constexpr auto wireFields(json::Of<Account>) {
  return std::tuple{json::field("user", &Account::user), json::field("devices", &Account::devices),
                    json::field("plans", &Account::plans)};
}

// Body of GET /relay, PUT /relay and POST /relay/pause, and data of the "relay" event.
struct RelayView {
  bool enabled = false;
  bool serving = false;
  double capGb = 0;
  double todayGb = 0;
  int64_t peers = 0;
  int64_t signedToday = 0;
  int64_t credits = 0;
  int64_t creditsToday = 0;
  std::string networkKind;
  std::string networkName;
  int64_t pausedUntil = 0;  // ms since the epoch; 0 when not paused
  std::string reason;
  bool operator==(const RelayView&) const = default;
};
inline constexpr auto wireFields(json::Of<RelayView>) {
  return std::tuple{json::field("enabled", &RelayView::enabled), json::field("serving", &RelayView::serving),
                    json::field("capGb", &RelayView::capGb), json::field("todayGb", &RelayView::todayGb),
                    json::field("peers", &RelayView::peers), json::field("signedToday", &RelayView::signedToday),
                    json::field("credits", &RelayView::credits),
                    json::field("creditsToday", &RelayView::creditsToday),
                    json::field("networkKind", &RelayView::networkKind),
                    json::field("networkName", &RelayView::networkName),
                    json::field("pausedUntil", &RelayView::pausedUntil), json::field("reason", &RelayView::reason)};
}

// Body of PUT /relay (the service's request is built from it).
struct RelayUpdate {
  bool enabled = false;
  double capGb = 0;
  bool consent = false;
};

// Longest pause: a hundred years, far beyond any real use and far from overflowing a clock.
inline constexpr int64_t kMaxPauseMinutes = int64_t{100} * 366 * 24 * 60;
inline constexpr std::chrono::milliseconds kMaxPause = std::chrono::minutes(kMaxPauseMinutes);
// The pause POST /relay/pause asks for: minutes x 60 s, clamped to kMaxPause; 0 for 0 or less.
std::chrono::milliseconds pauseMinutes(int64_t minutes);

}  // namespace tormel::engine
