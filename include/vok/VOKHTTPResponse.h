// The reply record: status code and headers as the service sent them, with
// case-insensitive lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vok/VOKTypes.h"

class VOKHTTPResponse {
 public:
  VOKHTTPResponse() = default;
  VOKHTTPResponse(std::string url, std::int64_t statusCode,
                  std::vector<std::pair<std::string, std::string>> headers)
      : url_(std::move(url)), statusCode_(statusCode), headers_(std::move(headers)) {}

  const std::string& URL() const { return url_; }
  std::int64_t statusCode() const { return statusCode_; }
  // Headers in arrival order, names as sent.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // Names as sent; a header that came several times has its values joined
  // with ", ".
  VOKStringMap allHeaderFields() const;
  // Case-insensitive lookup; the first occurrence wins.
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;
  // Content-Length as a number, or -1 when absent or not a number.
  std::int64_t expectedContentLength() const;

 private:
  std::string url_;
  std::int64_t statusCode_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
};
using VOKHTTPResponsePtr = std::shared_ptr<VOKHTTPResponse>;
