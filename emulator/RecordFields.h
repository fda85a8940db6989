#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vok::emulator {

// The small self-delimiting encoding of the metadata kept in data files:
// each field is its decimal length, a colon and the bytes.
void putField(std::string& out, std::string_view value);
// Takes one field off the front of in; false when it is malformed.
bool getField(std::string_view& in, std::string& out);

void putUint64(std::string& out, std::uint64_t value);  // 8 bytes, little endian
std::uint64_t getUint64(const char* in);

}  // namespace vok::emulator
