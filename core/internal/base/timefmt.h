#pragma once
// Times as the wire writes them: RFC 3339 in UTC, milliseconds since the epoch.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tormel {

using SystemClock = std::chrono::system_clock;
using SysTime = SystemClock::time_point;

// "2006-01-02T15:04:05Z" (whole seconds, UTC).
std::string formatRFC3339(SysTime t);
// As above with the fraction of the second, trailing zeros dropped ("...05.12Z"), as Go's RFC3339Nano.
std::string formatRFC3339Nano(SysTime t);
// Accepts "Z" or a "+hh:mm"/"-hh:mm" offset and an optional fraction.
Result<SysTime> parseRFC3339(std::string_view text);

inline int64_t unixMillis(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline SysTime fromUnixMillis(int64_t ms) { return SysTime(std::chrono::milliseconds(ms)); }

// A replaceable source of the current time.
using NowFunc = SysTime (*)();
inline SysTime realNow() { return SystemClock::now(); }

}  // namespace tormel
