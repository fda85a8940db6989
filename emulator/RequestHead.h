#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vok::emulator {

// A request line and headers exactly as they came over the wire.
struct RequestHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed

  static RequestHead parse(const std::string& raw);
};

}  // namespace vok::emulator
