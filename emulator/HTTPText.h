#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vok::emulator {

inline constexpr const char* kXmlType = "application/xml";
inline constexpr const char* kDefaultContentType = "application/octet-stream";

std::string lowerAscii(std::string s);
bool iequalsSuffix(std::string_view s, std::string_view suffix);
// %XX escapes decoded; a malformed escape stays as it is.
std::string percentDecode(std::string_view s);
// Every byte but A-Z a-z 0-9 - _ . ~ and / as %XX (a blank too, never "+"),
// as listings with encoding-type=url give keys.
std::string percentEncode(std::string_view s);
// Decimal digits only: no sign, blank or list.
std::optional<std::uint64_t> parseUnsigned(std::string_view s);

}  // namespace vok::emulator
