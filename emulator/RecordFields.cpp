/*
 * Writes and reads length-prefixed fields and fixed-width numbers; getField consumes its input, so
 * fields must be read in the order they were put.
 */
#include "emulator/RecordFields.h"

namespace vok::emulator {

void putField(std::string& out, std::string_view value) {
  out += std::to_string(value.size());
  out += ':';
  out += value;
}

bool getField(std::string_view& in, std::string& out) {
  const auto colon = in.find(':');
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so n cannot overflow
  // below.
  if (colon == std::string_view::npos || colon == 0 || colon > 19) return false;
  std::uint64_t n = 0;
  for (char c : in.substr(0, colon)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  in.remove_prefix(colon + 1);
  if (n > in.size()) return false;
  out.assign(in.substr(0, static_cast<std::size_t>(n)));
  in.remove_prefix(static_cast<std::size_t>(n));
  return true;
}

void putUint64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t getUint64(const char* in) {
  std::uint64_t v = 0;
  // The unsigned char cast stops bytes from 0x80 up from sign-extending over the higher ones.
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  return v;
}

}  // namespace vok::emulator
