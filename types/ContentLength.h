// The one reading of a Content-Length field value, shared by the framing
// check of the transport and the reply record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vok::types {

struct ContentLength {
  // The length, when the value is one decimal number of at most INT64_MAX,
  // or a list of the same such number ("5, 5": repeated fields joined).
  std::optional<std::uint64_t> length;
  // Otherwise, when every element is a number but two differ: those two.
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> other;
};

ContentLength parseContentLength(std::string_view value);

}  // namespace vok::types
