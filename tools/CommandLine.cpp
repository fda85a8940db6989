/*
 * Turns the text of flag values into checked values: an access level, a name and value pair, a
 * byte count, a byte range. The parsers keep no state, and they refuse bad input by throwing
 * UsageError with the accepted forms in the message. Sizes and ranges both read their digits
 * through parseNumber, which reports failure as nullopt so that each caller can word its own
 * refusal.
 */
#include "CommandLine.h"

#include <cctype>
#include <charconv>

namespace vok::tools {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The whole text must be one decimal number: "12x" stops short of the end, and empty or
// overflowing text sets ec. A leading "-" is accepted, so callers check the sign themselves.
std::optional<std::int64_t> parseNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::int32_t parseAcl(const std::string& text) {
  if (text == "private" || text == "0") return 0;
  if (text == "public-read" || text == "1") return 1;
  if (text == "public-read-write" || text == "2") return 2;
  throw UsageError("--acl wants private, public-read or public-read-write, not \"" + text + "\"");
}

std::pair<std::string, std::string> parseMeta(const std::string& text) {
  const auto eq = text.find('=');
  const std::string name = text.substr(0, eq);
  bool ok = eq != std::string::npos && !name.empty();
  for (char c : name) ok = ok && isNameChar(c);
  if (!ok) {
    throw UsageError("--meta wants NAME=VALUE, NAME of letters, digits, \"-\" and \"_\"");
  }
  // Reached only with an "=" present; npos + 1 would wrap to 0. The first "=" splits, so "a=b=c"
  // gives "a" and "b=c", and an empty value passes.
  const std::string value = text.substr(eq + 1);
  // The length 3 keeps the NUL in the set; without it the string would end before it.
  if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    throw UsageError("--meta " + name + ": the value must not hold line breaks");
  }
  return {name, value};
}

std::uint64_t parseSize(const std::string& text, const std::string& what) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const auto number = parseNumber(std::string_view(text).substr(0, digits));
  std::string unit = text.substr(digits);
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int shift = -1;
  if (unit.empty() || unit == "B") shift = 0;
  if (unit == "K" || unit == "KB" || unit == "KIB") shift = 10;
  if (unit == "M" || unit == "MB" || unit == "MIB") shift = 20;
  if (unit == "G" || unit == "GB" || unit == "GIB") shift = 30;
  constexpr std::uint64_t kMax = 5ULL << 30;
  // Comparing against the shifted-down limit, before shifting up, rules out overflow: for "G" the
  // limit is 5, so "5GiB" passes and "6GiB" does not.
  if (!number || shift < 0 || *number < 1 ||
      static_cast<std::uint64_t>(*number) > (kMax >> static_cast<unsigned>(shift))) {
    throw UsageError(what + " wants a size from 1 byte to 5GiB (\"8MiB\", \"262144\"), not \"" +
                     text + "\"");
  }
  return static_cast<std::uint64_t>(*number) << static_cast<unsigned>(shift);
}

VOKRange parseRange(const std::string& text) {
  // The first dash splits, so FIRST can't be negative. "5--3" leaves -3 as LAST and fails the
  // order check below; "--5" fails the check for at least 1.
  const auto dash = text.find('-');
  const auto refuse = [&](const std::string& why) {
    return UsageError("--range wants FIRST-LAST, FIRST- or -COUNT (byte offsets from 0), not \"" +
                      text + "\"" + (why.empty() ? "" : ": " + why));
  };
  if (dash == std::string::npos) throw refuse("");
  const std::string first = text.substr(0, dash);
  const std::string last = text.substr(dash + 1);
  const auto begin = parseNumber(first);
  const auto end = parseNumber(last);
  if (first.empty()) {
    if (!end) throw refuse("");
    if (*end < 1) throw refuse("the last 0 bytes are no bytes");
    return VOKRange::lastBytes(*end);
  }
  if (!begin || (!last.empty() && !end)) throw refuse("");
  if (last.empty()) return VOKRange::from(*begin);
  if (*begin > *end) throw refuse("FIRST is after LAST");
  return {*begin, *end};
}

}  // namespace vok::tools
