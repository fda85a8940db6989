// Value types shared by every interface of the library: string maps, byte
// buffers, error objects, the range exception and the callback types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The names a store uses for what the protocol leaves to it. How requests
// are signed is VOKSigning, apart from it.
enum class VOKServiceProfile {
  // This service: "x-vok-copy-source", "x-vok-request-id", "VOKAccessKeyId".
  Vok,
  // S3-style stores: "x-amz-copy-source", "x-amz-request-id", "AWSAccessKeyId".
  S3,
};

// How a client's requests are signed.
enum class VOKSigning {
  // The six strings of the token generator (TokenCallback): this service's own.
  TokenGenerator,
  // Signature Version 4 (AWS4-HMAC-SHA256), which every S3-style store takes:
  // the library builds the canonical request and the string to sign, the
  // application's V4SignerCallback signs it.
  V4,
};

// Header maps, metadata maps and error details. Ordered by name, so their
// text form (log lines) is stable.
using VOKStringMap = std::map<std::string, std::string>;

// A growable byte buffer that owns its bytes. Handles and callbacks pass it as
// VOKBufferPtr (shared ownership): a buffer given to the library is kept by
// reference, never copied. Reservations up to 32 MiB come from the heap,
// which reuses memory between transfers; larger ones come straight from the
// kernel on huge pages, which keeps a whole-body download from paying for
// page faults twice.
class VOKBuffer {
 public:
  VOKBuffer() = default;
  VOKBuffer(const void* bytes, std::size_t length);
  explicit VOKBuffer(std::string_view text);
  ~VOKBuffer();

  VOKBuffer(const VOKBuffer&) = delete;
  VOKBuffer& operator=(const VOKBuffer&) = delete;
  VOKBuffer(VOKBuffer&& other) noexcept;
  VOKBuffer& operator=(VOKBuffer&& other) noexcept;

  static std::shared_ptr<VOKBuffer> make() { return std::make_shared<VOKBuffer>(); }
  static std::shared_ptr<VOKBuffer> make(std::string_view text) {
    return std::make_shared<VOKBuffer>(text);
  }
  static std::shared_ptr<VOKBuffer> make(const void* bytes, std::size_t length) {
    return std::make_shared<VOKBuffer>(bytes, length);
  }

  const std::uint8_t* data() const { return data_; }
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  std::size_t length() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }

  // Grows the capacity to at least `capacity` bytes; never shrinks.
  void reserve(std::size_t capacity);
  // Sets the size; new bytes are zero.
  void resize(std::size_t size);
  void append(const void* bytes, std::size_t length);
  void clear() { size_ = 0; }

  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string str() const { return std::string(view()); }

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};
using VOKBufferPtr = std::shared_ptr<VOKBuffer>;

// The record through which every failure reaches the application. Service
// errors have the domain "vokException" and the HTTP status as code; transport
// errors have VOK_TRANSPORT_ERROR_DOMAIN and the HTTP layer's code.
class VOKError {
 public:
  VOKError() = default;
  VOKError(std::string domain, std::int64_t code, VOKStringMap details = {})
      : domain_(std::move(domain)), code_(code), details_(std::move(details)) {}

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const VOKStringMap& details() const { return details_; }

  void setDomain(std::string v) { domain_ = std::move(v); }
  void setCode(std::int64_t v) { code_ = v; }
  void setDetails(VOKStringMap v) { details_ = std::move(v); }

  // "Error Domain=<domain> Code=<code> <details>", for log lines and messages.
  std::string description() const;

 private:
  std::string domain_;
  std::int64_t code_ = 0;
  VOKStringMap details_;
};
// The error slot of the blocking operations: cleared on entry, filled exactly
// when the operation failed.
using VOKErrorPtr = std::shared_ptr<VOKError>;

// The only exception the library throws (for an illegal byte range).
class VOKException : public std::exception {
 public:
  VOKException(std::string name, std::string reason,
               std::optional<VOKStringMap> details = std::nullopt);

  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const std::optional<VOKStringMap>& details() const { return details_; }
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string name_;
  std::string reason_;
  std::optional<VOKStringMap> details_;
};

// Callbacks of the queued operations. Unless an operation says otherwise they
// run on the worker thread of the client's queue that runs the operation,
// never on the caller's thread. Progress fires once per received chunk or
// body-sent step, before the outcome; exactly one outcome callback fires per
// request that was not cancelled. Arguments are owned by the callee once
// passed (shared pointers and values).

// Download result: (body, nullptr) or (nullptr, error).
using DataCallback = std::function<void(VOKBufferPtr, VOKErrorPtr)>;
// Fraction of the transfer done so far, always finite and within [0, 1].
using ProgressCallback = std::function<void(float)>;
// Upload, copy or delete result: (true, nullptr) or (false, error).
using CompletionCallback = std::function<void(bool, VOKErrorPtr)>;
// Metadata result: (headers, nullptr) or (nullopt, error).
using MetaCallback = std::function<void(std::optional<VOKStringMap>, VOKErrorPtr)>;
// A download's reply head (status code, headers, Content-Length through
// expectedContentLength()), handed over before any byte of its body, once
// per reply, whatever its status.
class VOKHTTPResponse;
using ReplyHeadCallback = std::function<void(std::shared_ptr<VOKHTTPResponse>)>;
// The next piece of a download's body as it arrives, in order; the bytes are
// valid during the call only. Returns nullptr to go on, or the error that
// stops the download and becomes its outcome.
using BodyChunkCallback = std::function<VOKErrorPtr(std::span<const std::uint8_t>)>;
// Token generator: (method, Content-Md5, Content-Type, date, canonicalised
// service headers, resource) -> Authorization value. Called synchronously on
// whichever thread builds a request, possibly on several threads at once.
using TokenCallback = std::function<std::string(
    const std::string& method, const std::string& contentMd5, const std::string& contentType,
    const std::string& date, const std::string& canonicalizedHeaders, const std::string& resource)>;
// V4 signer: (string to sign, scope "DAY/REGION/SERVICE/aws4_request") ->
// the signature in lower-case hex (VOKTool::signV4WithKey gives it from a
// day's signing key). Called synchronously on whichever thread builds a
// request, possibly on several threads at once, again for each repeat send;
// the strings are valid during the call only. An empty answer sends the
// request with an empty signature, which the store refuses.
using V4SignerCallback =
    std::function<std::string(const std::string& stringToSign, const std::string& scope)>;
