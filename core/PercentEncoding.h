// Percent-encoding of URL pieces: the bytes a piece may hold as they are stay,
// every other byte becomes "%XX" (upper-case hex), UTF-8 byte by byte.
#pragma once

#include <string>
#include <string_view>

namespace vok::core {

// Letters, digits and "-", ".", "_", "~".
inline bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

template <class Keeps>
std::string percentEncode(std::string_view text, Keeps keeps) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keeps(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace vok::core
