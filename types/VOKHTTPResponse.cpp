/*
 * Reads response headers from a list that may repeat a name, giving a merged map, a single value
 * or the body length.
 */
#include "vok/VOKHTTPResponse.h"

#include "types/ContentLength.h"
#include "types/HeaderName.h"

VOKStringMap VOKHTTPResponse::allHeaderFields() const {
  VOKStringMap fields;
  for (const auto& [name, value] : headers_) {
    auto [it, inserted] = fields.emplace(name, value);
    // Repeats join in list order: "a" then "b" gives "a, b".
    if (!inserted) it->second += ", " + value;
  }
  return fields;
}

std::optional<std::string> VOKHTTPResponse::valueForHTTPHeaderField(std::string_view field) const {
  for (const auto& header : headers_) {
    if (vok::types::headerNameEquals(header.first, field)) return header.second;
  }
  return std::nullopt;
}

std::int64_t VOKHTTPResponse::expectedContentLength() const {
  auto value = valueForHTTPHeaderField("Content-Length");
  // -1 means the length is absent or did not parse.
  if (!value) return -1;
  const auto parsed = vok::types::parseContentLength(*value);
  return parsed.length ? static_cast<std::int64_t>(*parsed.length) : -1;
}
