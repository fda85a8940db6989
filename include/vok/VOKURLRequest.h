// The request record: URL, method, headers in the order set, and a body that
// is shared with the caller (never copied). Setting a header whose name
// matches an earlier one case-insensitively replaces that header's value in
// place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vok/VOKTypes.h"

// A request body read piece by piece while it is sent (a file), so that it
// is never held whole in memory. The transport may read a range again when
// it resends the body on a new connection. Reads come from the thread that
// sends the request, one at a time.
class VOKBodySource {
 public:
  virtual ~VOKBodySource() = default;
  // The body's length in bytes, as sent in Content-Length.
  virtual std::uint64_t size() const = 0;
  // Up to `length` bytes from `offset` into `into`: the number read, 0 only
  // at or past the end, or -1 with `error` set (the send then fails with it).
  virtual std::int64_t read(std::uint64_t offset, std::uint8_t* into, std::size_t length,
                            VOKErrorPtr& error) const = 0;
};
using VOKBodySourcePtr = std::shared_ptr<const VOKBodySource>;

class VOKURLRequest {
 public:
  // Cache policy that reloads from the service, ignoring local data.
  static constexpr int ReloadIgnoringLocalCacheData = 1;

  VOKURLRequest() = default;
  // The platform's own form.
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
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
  // Seconds, kept as given and not used by the transport: the limits a send
  // honours are connectTimeout and stallTimeout below, and nothing limits a
  // whole request (a large transfer on a slow link finishes).
  double timeoutInterval() const { return timeoutInterval_; }
  void setTimeoutInterval(double v) { timeoutInterval_ = v; }

  // setValue:forHTTPHeaderField:
  void setValue(const std::string& value, const std::string& field);
  std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  VOKStringMap allHTTPHeaderFields() const;

  const VOKBufferPtr& HTTPBody() const { return body_; }
  void setHTTPBody(VOKBufferPtr body) { body_ = std::move(body); }
  // A body read as it is sent, in place of HTTPBody when set. A source that
  // ends before size() bytes fails the send.
  const VOKBodySourcePtr& HTTPBodySource() const { return bodySource_; }
  void setHTTPBodySource(VOKBodySourcePtr source) { bodySource_ = std::move(source); }

  // Transfer limits of this request in seconds (0: off), taken from the
  // handle's client when the request is built: the time allowed to set up
  // the connection, and the time a transfer may go without moving a byte.
  double connectTimeout() const { return connectTimeout_; }
  void setConnectTimeout(double seconds) { connectTimeout_ = seconds < 0 ? 0 : seconds; }
  double stallTimeout() const { return stallTimeout_; }
  void setStallTimeout(double seconds) { stallTimeout_ = seconds < 0 ? 0 : seconds; }

  // A PEM file of CA certificates that an https request trusts instead of
  // the system's store; empty: the system's store. Verification is never off.
  const std::string& caFile() const { return caFile_; }
  void setCAFile(std::string path) { caFile_ = std::move(path); }

  // The profile of the store the request goes to: it names the request-id
  // header that an error reply's details read. Set from the handle's client.
  VOKServiceProfile serviceProfile() const { return serviceProfile_; }
  void setServiceProfile(VOKServiceProfile v) { serviceProfile_ = v; }

  // Set when the request must never be sent (a bucket name or host id that
  // would send it elsewhere): every send fails with this error and nothing
  // reaches the wire.
  const VOKErrorPtr& refusal() const { return refusal_; }
  void setRefusal(VOKErrorPtr error) { refusal_ = std::move(error); }

  // Signs the record afresh, for a signature that carries its own time (V4):
  // the library's repeat sends call it before each send after the first, so
  // that a repeat after a long send is not out of the store's time window.
  // Set by the library when it signs so; empty otherwise, and then a repeat
  // goes out exactly as the first send. Runs the application's signer on
  // the sending thread.
  using Resigner = std::function<void(VOKURLRequest&)>;
  const Resigner& resigner() const { return resigner_; }
  void setResigner(Resigner resigner) { resigner_ = std::move(resigner); }

 private:
  std::string url_;
  std::string method_ = "GET";
  int cachePolicy_ = 0;
  double timeoutInterval_ = 0.0;
  std::vector<std::pair<std::string, std::string>> headers_;
  VOKBufferPtr body_;
  VOKBodySourcePtr bodySource_;
  double connectTimeout_ = 30.0;
  double stallTimeout_ = 120.0;
  std::string caFile_;
  VOKServiceProfile serviceProfile_ = VOKServiceProfile::Vok;
  VOKErrorPtr refusal_;
  Resigner resigner_;
};
