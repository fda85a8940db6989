// What the blocking send and the asynchronous connection have in common: the
// checks that keep a malformed request off the wire, the options of an easy
// handle, reading the reply head, sending the body from the request's buffer
// and the stall limit. Subclasses decide what happens to the reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/Curl.h"
#include "platform/http/ReplyHeadParser.h"
#include "platform/http/TransferLimits.h"
#include "vok/VOKHTTPResponse.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::platform {

// How often a transfer that moves nothing is looked at, for its stall limit:
// libcurl sets no timer of its own for an idle transfer, so whoever drives
// it wakes at least this often. It bounds how late the limit fires.
inline constexpr std::chrono::milliseconds kIdleCheckInterval{200};

class HTTPTransfer {
 public:
  HTTPTransfer() = default;
  virtual ~HTTPTransfer();
  HTTPTransfer(const HTTPTransfer&) = delete;
  HTTPTransfer& operator=(const HTTPTransfer&) = delete;

  // Checks the request and sets every option of this transfer on `easy`;
  // `configured` says that an earlier setUp already set the options every
  // request shares on it (the handle is then reused as it is, not reset).
  // `body`, or `source` when set, is sent in place of the request's own. The
  // transfer keeps what libcurl points at (URL, header list, body) until it
  // is destroyed.
  // Returns nullptr or the error that stops the request before it reaches
  // the wire.
  VOKErrorPtr setUp(CURL* easy, bool configured, const VOKURLRequest& request, VOKBufferPtr body,
                    VOKBodySourcePtr source, const TransferLimits& limits);
  // Whether the handle now holds the shared options (see setUp).
  bool handleConfigured() const { return handleConfigured_; }
  // The handle taken with adopt(), for the next transfer; call only once the
  // handle is off any multi handle.
  CurlEasy releaseHandle() noexcept;
  CURL* ownedHandle() const { return owned_.get(); }
  // Takes ownership of the handle the next setUp is given.
  void adopt(CurlEasy handle) noexcept { owned_ = std::move(handle); }

  // The error for how the transfer ended; nullptr for CURLE_OK.
  VOKErrorPtr errorFor(CURLcode code) const;
  // Hands the record of the ended transfer to the transfer sink, when one
  // is installed (see TransferTrace.h).
  void reportEnd(CURLcode code) const noexcept;

  bool isHead() const { return head_; }
  std::int64_t bodySize() const { return static_cast<std::int64_t>(bodySize_); }
  const VOKHTTPResponsePtr& response() const { return response_; }
  const std::string& url() const { return url_; }

 protected:
  // The final reply head (never a 1xx one) is in. Return false to stop.
  virtual bool onResponse(const VOKHTTPResponsePtr& response) noexcept = 0;
  // The next piece of the body; valid only during the call. Return false to stop.
  virtual bool onBody(const char* bytes, std::size_t length) noexcept = 0;
  // Called often while the transfer runs (also when nothing moves), with the
  // body bytes sent so far. Return false to stop.
  virtual bool onProgress(std::int64_t uploaded) noexcept {
    (void)uploaded;
    return true;
  }
  // Why the transfer was stopped from our side, reported in place of
  // libcurl's own text, and with `code` in place of libcurl's when given.
  void setStopReason(std::string reason, CURLcode code = CURLE_OK) {
    stopReason_ = std::move(reason);
    stopCode_ = code;
  }
  CURL* easy() const { return easy_; }

 private:
  static std::size_t headerTrampoline(char* data, std::size_t size, std::size_t count,
                                      void* self) noexcept;
  static std::size_t writeTrampoline(char* data, std::size_t size, std::size_t count,
                                     void* self) noexcept;
  static std::size_t readTrampoline(char* buffer, std::size_t size, std::size_t count,
                                    void* self) noexcept;
  static int seekTrampoline(void* self, curl_off_t offset, int origin) noexcept;
  static int progressTrampoline(void* self, curl_off_t dltotal, curl_off_t dlnow,
                                curl_off_t ultotal, curl_off_t ulnow) noexcept;
  static int prereqTrampoline(void* self, char* conn_primary_ip, char* conn_local_ip,
                              int conn_primary_port, int conn_local_port) noexcept;

  static bool configure(CURL* easy) noexcept;
  // The request's headers, as libcurl takes them, into the header list.
  bool appendHeaders(const VOKURLRequest& request, bool sendsBody);
  // The options of this transfer's URL, callbacks, limits and trust.
  bool setOptions(CURL* easy, const TransferLimits& limits);
  // The next bytes of the body from source_, or CURL_READFUNC_ABORT.
  std::size_t readSource(char* buffer, std::size_t length) noexcept;
  std::size_t headerLine(const char* data, std::size_t length) noexcept;
  // Whether nothing has moved either way for the stall limit; notes movement.
  bool stalled(curl_off_t down, curl_off_t up) noexcept;
  // Bytes the kernel has received and had acknowledged on the transfer's
  // socket (0 when it cannot tell).
  std::uint64_t socketBytesMoved() noexcept;

  // Declared first, so it is destroyed after everything that points into it.
  CurlEasy owned_;
  CURL* easy_ = nullptr;
  bool handleConfigured_ = false;
  std::string url_;
  std::string method_;
  CurlSlist headerList_;
  VOKBufferPtr body_;
  VOKBodySourcePtr source_;
  // What the source reported, which ends the transfer in place of libcurl's error.
  VOKErrorPtr sourceError_;
  std::size_t bodySize_ = 0;
  std::size_t bodyOffset_ = 0;
  bool head_ = false;

  ReplyHeadParser replyHead_;
  std::size_t headBytes_ = 0;
  VOKHTTPResponsePtr response_;

  using Clock = std::chrono::steady_clock;
  Clock::duration stallLimit_{};
  bool connected_ = false;
  Clock::time_point lastMoved_{};
  curl_off_t lastDown_ = -1;
  curl_off_t lastUp_ = -1;
  std::uint64_t lastOnSocket_ = 0;
  Clock::time_point lastSocketReading_{};
  // The connection's ports, from libcurl, and its socket once looked up.
  int localPort_ = -1;
  int remotePort_ = -1;
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  bool stalled_ = false;
  std::string stopReason_;
  CURLcode stopCode_ = CURLE_OK;

  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace vok::platform
