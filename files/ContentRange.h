// The Content-Range of a 206 reply, as the downloads in ranges read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vok::files {

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;

  std::uint64_t length() const { return last - first + 1; }
};

// "bytes FIRST-LAST/TOTAL"; anything else (an unknown total included) is not
// one a download in ranges can use.
std::optional<ContentRange> parseContentRange(const std::string& value);

}  // namespace vok::files
