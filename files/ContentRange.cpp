/*
 * Parses a Content-Range value strictly from left to right, each number followed at once by its
 * separator, so that a blank, a sign or a trailing byte gives nullopt.
 */
#include "files/ContentRange.h"

#include <charconv>
#include <string_view>

namespace vok::files {

std::optional<ContentRange> parseContentRange(const std::string& value) {
  constexpr std::string_view unit = "bytes ";
  if (value.compare(0, unit.size(), unit) != 0) return std::nullopt;
  const char* p = value.data() + unit.size();
  const char* end = value.data() + value.size();
  ContentRange range;
  auto number = [&](std::uint64_t& out, char stop) {
    auto [next, ec] = std::from_chars(p, end, out);
    if (ec != std::errc() || next == p) return false;
    p = next;
    if (stop == '\0') return p == end;
    if (p == end || *p != stop) return false;
    ++p;
    return true;
  };
  if (!number(range.first, '-') || !number(range.last, '/') || !number(range.total, '\0')) {
    return std::nullopt;
  }
  // "bytes 0-99/100" passes and "bytes 0-100/100" does not; with these bounds length() cannot
  // wrap.
  if (range.last < range.first || range.last >= range.total) return std::nullopt;
  return range;
}

}  // namespace vok::files
