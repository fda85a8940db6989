/*
 * Converts between clock time points and the 29-character HTTP date text. Formatting breaks the
 * time down in UTC and prints it with the name tables here, so the process locale plays no part.
 * Parsing checks the fixed layout, reads each field at its known offset, then converts to seconds
 * and back to test the day against the calendar.
 */
#include "platform/system/HTTPDate.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace vok::platform {
namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Takes digits only, so a sign or space in a field fails. The widths used here, two and four
// digits, cannot overflow an int, so the from_chars result needs no check.
bool readNumber(std::string_view text, std::size_t pos, std::size_t digits, int& out) {
  if (pos + digits > text.size()) return false;
  for (std::size_t i = pos; i < pos + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  std::from_chars(text.data() + pos, text.data() + pos + digits, out);
  return true;
}

}  // namespace

std::string formatHTTPDate(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text) {
  // "Tue, 22 Dec 2026 11:21:04 GMT": fixed width, 29 characters.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  std::tm utc{};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // Stays -1 when no name matches; the comparison is case-sensitive, so "DEC" is refused.
  int month = -1;
  for (int m = 0; m < 12; ++m) {
    if (text.substr(8, 3) == kMonths[m]) month = m;
  }
  if (month < 0 || !readNumber(text, 5, 2, day) || !readNumber(text, 12, 4, year) ||
      !readNumber(text, 17, 2, hour) || !readNumber(text, 20, 2, minute) ||
      !readNumber(text, 23, 2, second) || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  utc.tm_mday = day;
  utc.tm_mon = month;
  utc.tm_year = year - 1900;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  std::time_t seconds = timegm(&utc);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  // timegm normalises an impossible day instead of failing: 30 Feb 2026 becomes 2 Mar, and day 2
  // no longer equals 30.
  gmtime_r(&seconds, &utc);
  if (text.substr(0, 3) != kDays[utc.tm_wday] || utc.tm_mday != day) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

}  // namespace vok::platform
