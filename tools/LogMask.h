// What --verbose writes, with nothing in it that signs for the account:
// the library's own lines and the one line per request both go through it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vok::tools {

// `line` with VOKLog::maskText() in place of the value after "Signature="
// (so X-Amz-Signature= of a signed URL and Signature= of a V4
// Authorization value too), "X-Amz-Security-Token=" and
// "x-amz-security-token:" (any letter case), and in place of every
// occurrence of the strings in `secrets` (empty ones are left out).
std::string maskedLine(std::string_view line, const std::vector<std::string>& secrets);

}  // namespace vok::tools
