// The request record: URL, method, headers in the order set, and a body that
// is shared with the caller (never copied). Setting a header whose name
// matches an earlier one case-insensitively replaces that header's value in
// place.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vok/VOKTypes.h"

class VOKURLRequest {
 public:
  // Cache policy that reloads from the service, ignoring local data.
  static constexpr int ReloadIgnoringLocalCacheData = 1;

  VOKURLRequest() = default;
  explicit VOKURLRequest(std::string url, int cachePolicy = 0, double timeoutInterval = 0.0)
      : url_(std::move(url)), cachePolicy_(cachePolicy), timeoutInterval_(timeoutInterval) {}

  static VOKURLRequest requestWithURL(std::string url, int cachePolicy, double timeoutInterval) {
    return VOKURLRequest(std::move(url), cachePolicy, timeoutInterval);
  }

  const std::string& URL() const { return url_; }
  void setURL(std::string v) { url_ = std::move(v); }
  const std::string& HTTPMethod() const { return method_; }
  void setHTTPMethod(std::string v) { method_ = std::move(v); }
  int cachePolicy() const { return cachePolicy_; }
  // Seconds; 0 means the request sets no time limit of its own.
  double timeoutInterval() const { return timeoutInterval_; }
  void setTimeoutInterval(double v) { timeoutInterval_ = v; }

  // setValue:forHTTPHeaderField:
  void setValue(const std::string& value, const std::string& field);
  std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  VOKStringMap allHTTPHeaderFields() const;

  const VOKBufferPtr& HTTPBody() const { return body_; }
  void setHTTPBody(VOKBufferPtr body) { body_ = std::move(body); }

 private:
  std::string url_;
  std::string method_ = "GET";
  int cachePolicy_ = 0;
  double timeoutInterval_ = 0.0;
  std::vector<std::pair<std::string, std::string>> headers_;
  VOKBufferPtr body_;
};
