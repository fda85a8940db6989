/*
 * Keeps request headers in a list that setValue updates in place or extends, with names matched
 * through headerNameEquals.
 */
#include "vok/VOKURLRequest.h"

#include "types/HeaderName.h"

void VOKURLRequest::setValue(const std::string& value, const std::string& field) {
  for (auto& header : headers_) {
    if (vok::types::headerNameEquals(header.first, field)) {
      // Only the value changes; the field keeps the spelling it was first added with.
      header.second = value;
      return;
    }
  }
  headers_.emplace_back(field, value);
}

std::optional<std::string> VOKURLRequest::valueForHTTPHeaderField(const std::string& field) const {
  for (const auto& header : headers_) {
    if (vok::types::headerNameEquals(header.first, field)) return header.second;
  }
  return std::nullopt;
}

VOKStringMap VOKURLRequest::allHTTPHeaderFields() const {
  return {headers_.begin(), headers_.end()};
}
