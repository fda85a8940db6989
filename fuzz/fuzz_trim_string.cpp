// trimString: the result is a piece of the input; for a set of ASCII
// characters and UTF-8 text it is exactly the input without leading and
// trailing members of the set, and nothing inside is touched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vok/VOKTool.h"

namespace {
bool isAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool isUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80         ? 1
                               : (c >> 5) == 6  ? 2
                               : (c >> 4) == 14 ? 3
                               : (c >> 3) == 30 ? 4
                                                : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
    }
    i += length;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte: length of the character set taken from the rest.
  const std::size_t setLength = data[0] % 8;
  if (size - 1 < setLength) return 0;
  const std::string set(reinterpret_cast<const char*>(data + 1), setLength);
  const std::string text(reinterpret_cast<const char*>(data + 1 + setLength), size - 1 - setLength);
  const std::string trimmed = VOKTool::trimString(text, set);

  if (text.find(trimmed) == std::string::npos) std::abort();
  if (isAscii(set) && isUtf8(text)) {
    const std::size_t first = text.find_first_not_of(set);
    const std::string expected = first == std::string::npos
                                     ? std::string()
                                     : text.substr(first, text.find_last_not_of(set) - first + 1);
    if (trimmed != expected) std::abort();
  }
  return 0;
}
