/*
 * Stateless helpers for the text of requests and listings: case folding, percent-encoding both
 * ways and strict number parsing, all working byte by byte.
 */
#include "emulator/HTTPText.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vok::emulator {

std::string lowerAscii(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values that
  // bytes from 0x80 up may have as plain char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

bool iequalsSuffix(std::string_view s, std::string_view suffix) {
  // The size test comes first, or the subtraction would wrap.
  return s.size() >= suffix.size() && lowerAscii(std::string(s.substr(s.size() - suffix.size()))) ==
                                          lowerAscii(std::string(suffix));
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits are checked, so std::stoi cannot throw.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      // Decoded output is not scanned again: "%2541" gives "%41".
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view s) {
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so p must reach the end: "12a" fails, as does a value
  // beyond 64 bits.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace vok::emulator
