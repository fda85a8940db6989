// String helpers, URL encoding and the range rule of VOKTool.
#include <string_view>
#include <vector>

#include "vok/VOKTool.h"

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the UTF-8 sequence starting at `at`; a stray byte counts alone, so
// text that is not UTF-8 is still trimmed byte by byte.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(static_cast<unsigned char>(text[at + i]))) return 1;
  }
  return length;
}

// Start of the sequence that ends at `end` (exclusive).
std::size_t sequenceStartBefore(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && isContinuation(static_cast<unsigned char>(text[start]))) {
    --start;
  }
  return sequenceLength(text, start) == end - start ? start : end - 1;
}

// Characters, not bytes, are removed: a set holding "é" must not strip the
// last byte of "©", which shares it.
std::vector<std::string_view> characterSet(std::string_view characters) {
  std::vector<std::string_view> set;
  for (std::size_t at = 0; at < characters.size();) {
    const std::size_t length = sequenceLength(characters, at);
    set.push_back(characters.substr(at, length));
    at += length;
  }
  return set;
}

bool contains(const std::vector<std::string_view>& set, std::string_view character) {
  for (const std::string_view member : set) {
    if (member == character) return true;
  }
  return false;
}

}  // namespace

bool VOKTool::isEmptyString(const std::optional<std::string>& text) {
  return !text || text->empty();
}

std::string VOKTool::trimString(const std::string& text, const std::string& characters) {
  const std::vector<std::string_view> set = characterSet(characters);
  const std::string_view view = text;
  std::size_t begin = 0;
  while (begin < view.size()) {
    const std::size_t length = sequenceLength(view, begin);
    if (!contains(set, view.substr(begin, length))) break;
    begin += length;
  }
  const std::string_view rest = view.substr(begin);
  std::size_t end = rest.size();
  while (end > 0) {
    const std::size_t start = sequenceStartBefore(rest, end);
    if (!contains(set, rest.substr(start, end - start))) break;
    end = start;
  }
  return std::string(rest.substr(0, end));
}

bool VOKTool::isLegalRangeFrom(std::int64_t begin, std::int64_t end) {
  return begin >= 0 && end >= 0 && begin <= end;
}

std::string VOKTool::urlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string_view bytes(text.c_str());
  std::string encoded;
  encoded.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      encoded.push_back(c);
    } else if (byte == ' ') {
      encoded.push_back('+');
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return encoded;
}
