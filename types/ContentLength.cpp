/*
 * Reads a Content-Length value, possibly several joined by commas, into one agreed number, two
 * conflicting ones, or nothing. Elements are trimmed and compared from left to right, and a
 * malformed or differing one ends the walk.
 */
#include "types/ContentLength.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace vok::types {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

ContentLength parseContentLength(std::string_view value) {
  ContentLength result;
  std::optional<std::uint64_t> length;
  std::string_view rest = value;
  do {
    const auto comma = rest.find(',');
    const std::string_view element = trimmed(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::uint64_t number = 0;
    const auto [end, error] =
        std::from_chars(element.data(), element.data() + element.size(), number);
    // from_chars() must consume the whole element, so "5x", "+5" and "-5" all fail.
    if (element.empty() || error != std::errc() || end != element.data() + element.size() ||
        number > static_cast<std::uint64_t>(INT64_MAX)) {
      return {};
    }
    // "5, 6" ends here with first 5 and other 6, leaving length empty.
    if (length && *length != number) {
      result.first = length;
      result.other = number;
      return result;
    }
    length = number;
  } while (!rest.empty());
  result.length = length;
  return result;
}

}  // namespace vok::types
