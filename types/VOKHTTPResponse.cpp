#include "vok/VOKHTTPResponse.h"

#include <charconv>

#include "types/HeaderName.h"

VOKStringMap VOKHTTPResponse::allHeaderFields() const {
  VOKStringMap fields;
  for (const auto& [name, value] : headers_) {
    auto [it, inserted] = fields.emplace(name, value);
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
  if (!value) return -1;
  std::int64_t length = 0;
  const char* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, length);
  if (ec != std::errc() || ptr != end || length < 0) return -1;
  return length;
}
