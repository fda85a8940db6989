#include "emulator/HTTPDate.h"

#include <array>
#include <cstdio>

namespace vok::emulator {
namespace {

// Indexed by weekday::c_encoding(), where Sunday is 0, so the order must not change.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly n digits, so signs and padding spaces fail: "2026" builds up as 2, 20, 202, 2026.
// After a failure out may hold a partial value.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string formatHTTPDate(SysSeconds t) {
  using namespace std::chrono;
  // floor, not a truncating cast, keeps times before 1970 right: one second before the epoch falls
  // on 31 December 1969 at 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  const weekday wd{day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string formatIsoDate(SysSeconds t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char buf[40];
  // Months are printed as numbers from 1, and the milliseconds are a fixed 000 because the input
  // has whole seconds.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.000Z", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string formatAmzDate(SysSeconds t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<SysSeconds> parseAmzDate(std::string_view s) {
  using namespace std::chrono;
  int y = 0, mon = 0, d = 0, hh = 0, mm = 0, ss = 0;
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z' || !digits(s, 0, 4, y) ||
      !digits(s, 4, 2, mon) || !digits(s, 6, 2, d) || !digits(s, 9, 2, hh) ||
      !digits(s, 11, 2, mm) || !digits(s, 13, 2, ss)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mon)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return sys_days{ymd} + hours{hh} + minutes{mm} + seconds{ss};
}

std::optional<SysSeconds> parseHTTPDate(std::string_view s) {
  using namespace std::chrono;
  // Fixed layout: "Www, DD Mmm YYYY HH:MM:SS GMT" (29 characters).
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  // -1 marks a name not found; the comparison is case-sensitive.
  int wd = -1;
  for (std::size_t i = 0; i < kDays.size(); ++i) {
    if (s.substr(0, 3) == kDays[i]) wd = static_cast<int>(i);
  }
  int mon = -1;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (s.substr(8, 3) == kMonths[i]) mon = static_cast<int>(i) + 1;
  }
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0;
  if (wd < 0 || mon < 0 || !digits(s, 5, 2, d) || !digits(s, 12, 4, y) || !digits(s, 17, 2, hh) ||
      !digits(s, 20, 2, mm) || !digits(s, 23, 2, ss)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mon)},
                           day{static_cast<unsigned>(d)}};
  // ok() rejects dates such as 30 February. Second 60 is let through for leap seconds and rolls
  // over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  const sys_days sd{ymd};
  // The weekday must agree with the date: 22 December 2026 is a Tuesday, so "Wed" in front of it
  // gives nullopt.
  if (weekday{sd}.c_encoding() != static_cast<unsigned>(wd)) return std::nullopt;
  return sd + hours{hh} + minutes{mm} + seconds{ss};
}

}  // namespace vok::emulator
