// HTTP dates (IMF-fixdate, RFC 7231): always English names and GMT, whatever
// the process locale or time zone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vok::platform {

// "Tue, 22 Dec 2026 11:21:04 GMT"
std::string formatHTTPDate(std::chrono::system_clock::time_point when);
// The inverse of formatHTTPDate; nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text);

}  // namespace vok::platform
