#include "platform/http/ReplyHeadParser.h"

#include <array>
#include <charconv>
#include <optional>

#include "types/ContentLength.h"
#include "types/HeaderName.h"

namespace vok::platform {
namespace {

using vok::types::headerNameEquals;

// The token rule of vok::types::isToken, by table: every reply header passes
// through it.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A bare CR inside a field value becomes a blank, so no value handed on can
// end a header line early.
std::string fieldValue(std::string_view text) {
  std::string value(text);
  for (auto at = value.find('\r'); at != std::string::npos; at = value.find('\r', at + 1)) {
    value[at] = ' ';
  }
  return value;
}

}  // namespace

bool ReplyHeadParser::feed(std::string_view line) {
  if (line.substr(0, 5) == "HTTP/") {
    // A new head: an interim (1xx) one before it is forgotten.
    status_ = 0;
    headers_.clear();
    // Room for a usual head at once, rather than growing line by line.
    headers_.reserve(16);
    framingError_.clear();
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      std::int64_t value = 0;
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
      }
      status_ = value;
    }
    return false;
  }
  const bool folded = !line.empty() && (line.front() == ' ' || line.front() == '\t');
  line = trimmed(line);
  if (line.empty()) {
    if (status_ >= 100 && status_ < 200) return false;
    checkFraming();
    return true;
  }
  if (folded && !headers_.empty()) {
    std::string& value = headers_.back().second;
    if (!value.empty()) value += ' ';
    value += fieldValue(line);
    return false;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  // A line whose name is not a token (a stray CR, say) is not a header.
  const std::string_view name = trimmed(line.substr(0, colon));
  if (!isToken(name)) return false;
  headers_.emplace_back(std::string(name), fieldValue(trimmed(line.substr(colon + 1))));
  return false;
}

void ReplyHeadParser::checkFraming() {
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : headers_) {
    if (!headerNameEquals(name, "Content-Length")) continue;
    const vok::types::ContentLength parsed = vok::types::parseContentLength(value);
    std::optional<std::uint64_t> first = parsed.first, other = parsed.other;
    if (parsed.length && length && *length != *parsed.length) {
      first = length;
      other = parsed.length;
    }
    if (first && other) {
      framingError_ = "the reply announces two different lengths (Content-Length " +
                      std::to_string(*first) + " and " + std::to_string(*other) + ")";
      return;
    }
    if (!parsed.length) {
      framingError_ = "the reply's Content-Length \"" + value + "\" is not a length";
      return;
    }
    length = parsed.length;
  }
}

}  // namespace vok::platform
