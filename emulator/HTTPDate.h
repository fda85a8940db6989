#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vok::emulator {

using SysSeconds = std::chrono::sys_seconds;

// "Tue, 22 Dec 2026 11:21:04 GMT"; independent of the C locale.
std::string formatHTTPDate(SysSeconds t);
std::optional<SysSeconds> parseHTTPDate(std::string_view text);
// "2026-12-22T11:21:04.000Z", as used in XML result documents.
std::string formatIsoDate(SysSeconds t);
// "20261222T112104Z", the basic form Signature V4 signs (x-amz-date).
std::string formatAmzDate(SysSeconds t);
std::optional<SysSeconds> parseAmzDate(std::string_view text);

}  // namespace vok::emulator
