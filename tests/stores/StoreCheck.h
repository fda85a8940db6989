// What the tests against other stores share: reading replies and errors.
#pragma once

#include <strings.h>

#include <string>

#include "vok/VOKTypes.h"

namespace vok::test::stores {

inline std::string describe(const VOKErrorPtr& error) {
  return error ? error->description() : std::string("no error");
}

// A reply header whatever the case of its name; empty when missing.
inline std::string header(const VOKStringMap& headers, const std::string& name) {
  for (const auto& [n, value] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

// The Code of the store's error document, empty without one.
inline std::string serviceCode(const VOKErrorPtr& error) {
  if (!error) return {};
  const auto it = error->details().find("Code");
  return it == error->details().end() ? std::string() : it->second;
}

}  // namespace vok::test::stores
