/*
 * Turns time points into RFC 3339 text and back. Both formatters split the time into a UTC
 * calendar date and a time of day, then print fixed-width fields ending in Z. The parser reads the
 * same fields at fixed positions, then a fraction and a zone of varying length, and subtracts the
 * offset to reach UTC.
 */
#include "base/timefmt.h"

#include <cstdio>

namespace tormel {

namespace {

void civil(SysTime t, std::chrono::year_month_day& ymd, std::chrono::hh_mm_ss<std::chrono::nanoseconds>& hms) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  // Rounds down, not toward zero, so the time of day stays non-negative before 1970: one second
  // before the epoch is 1969-12-31 at 23:59:59.
  auto day = floor<days>(ns);
  ymd = year_month_day(day);
  hms = hh_mm_ss<nanoseconds>(ns - day);
}

std::string formatWith(SysTime t, bool nano) {
  std::chrono::year_month_day ymd;
  std::chrono::hh_mm_ss<std::chrono::nanoseconds> hms{};
  civil(t, ymd, hms);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  if (nano) {
    long long frac = hms.subseconds().count();
    // A zero fraction prints no dot; a nonzero one guarantees the trimming below stops at a digit:
    // 123 ms gives ".123000000", then ".123".
    if (frac) {
      char f[16];
      std::snprintf(f, sizeof f, ".%09lld", frac);
      std::string fs(f);
      while (fs.back() == '0') fs.pop_back();
      out += fs;
    }
  }
  out += 'Z';
  return out;
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string formatRFC3339(SysTime t) { return formatWith(std::chrono::floor<std::chrono::seconds>(t), false); }
std::string formatRFC3339Nano(SysTime t) { return formatWith(t, true); }

Result<SysTime> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return fail("heure illisible : " + std::string(s)); };
  int Y, M, D, h, m, sec;
  // The length test must come before the indexing: 19 characters of date and time plus at least
  // one for the zone.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first digit is worth 100,000,000 ns; after nine digits the scale reaches 0, so further
    // ones are read but add nothing.
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om)) return bad();
    offset = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  // Second 60, a leap second, is let through and rolls into the next minute.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return bad();
  auto tp = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + nanoseconds(frac) - minutes(offset);
  return time_point_cast<SystemClock::duration>(tp);
}

}  // namespace tormel
