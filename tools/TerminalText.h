// Text that came from the service (header values, keys, error messages) on
// its way to a terminal or a JSON reader. A header value is bytes the
// service chose: raw, an escape sequence retitles or clears the terminal,
// and a byte that is not UTF-8 makes no JSON string.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace vok::tools {

// `text` with every control character (C0, DEL, C1), every byte that is not
// part of well-formed UTF-8 and the backslash written as an escape: "\e" as
// "\x1b", 0xFC as "\xfc", U+009B as "\u009b", "\" as "\\". Printable UTF-8
// stays as it is.
std::string printable(std::string_view text);

// The JSON text of `value`, indented by 2: control characters (C1 too)
// escaped as "\u001b", and each byte that is not well-formed UTF-8 replaced
// by U+FFFD, so the output always parses and never drives a terminal.
std::string jsonText(const nlohmann::json& value);

}  // namespace vok::tools
