// HTTP field names: case-insensitive comparison and the token rule.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vok::types {

inline bool headerNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A token (RFC 9110): what a method or a field name may be made of.
inline bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
    return u != '\0' && std::strchr("!#$%&'*+-.^_`|~", u) != nullptr;
  });
}

}  // namespace vok::types
