#include "platform/http/HTTPTransfer.h"

// The kernel's byte counters; glibc's <netinet/tcp.h> lacks these fields.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "platform/http/OpenSockets.h"
#include "platform/http/RequestCheck.h"
#include "platform/http/TransferTrace.h"
#include "platform/http/TransportError.h"
#include "types/HeaderName.h"
#include "vok/VOKConstants.h"
#include "vok/VOKThreadSafety.h"

namespace vok::platform {

namespace {

using vok::types::headerNameEquals;

// Where libcurl looks for trusted certificates by default, as it was built.
struct SystemTrust {
  std::string caFile;
  std::string caPath;
};

const SystemTrust& systemTrust() {
  static const SystemTrust trust = [] {
    SystemTrust found;
    if (CURL* probe = curl_easy_init()) {
      const char* text = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &text) == CURLE_OK && text) found.caFile = text;
      text = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &text) == CURLE_OK && text) found.caPath = text;
      curl_easy_cleanup(probe);
    }
    return found;
  }();
  return trust;
}

// Big enough for a whole-body read to need few callbacks and few system calls.
constexpr long kReceiveBufferSize = 512L * 1024;
// Sending, larger is not better: over a 50 ms, 25 MB/s link a 256 MiB PUT
// took 13.8 s with 512 KiB pieces and 12.0 s with 128 KiB or 64 KiB (as
// fast as the curl program); on loopback the three are alike.
constexpr long kSendBufferSize = 128L * 1024;
// libcurl rejects a single header line above 100 KiB; this bounds the whole
// head, as later libcurl versions do.
constexpr std::size_t kMaxHeadBytes = std::size_t{300} * 1024;
// libcurl has no "no connect limit" (0 means its default of 300 s), so "off"
// is a limit no connection ever reaches: one year.
constexpr long kConnectForever = 365L * 24 * 3600 * 1000;

}  // namespace

HTTPTransfer::~HTTPTransfer() {
  // The handle may outlive this transfer (kept for the next request).
  if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
}

CurlEasy HTTPTransfer::releaseHandle() noexcept {
  if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
  easy_ = nullptr;
  return std::move(owned_);
}

bool HTTPTransfer::configure(CURL* easy) noexcept {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Certificates are always verified, peer and host name alike.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Configuration is made in code only, never from the environment.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  set(CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferSize);
  if (CURLSH* share = sharedDnsCache()) set(CURLOPT_SHARE, share);
  set(CURLOPT_HEADERFUNCTION, &HTTPTransfer::headerTrampoline);
  set(CURLOPT_WRITEFUNCTION, &HTTPTransfer::writeTrampoline);
  set(CURLOPT_READFUNCTION, &HTTPTransfer::readTrampoline);
  // A kept-alive connection that turns out dead makes libcurl rewind and
  // resend on a new one.
  set(CURLOPT_SEEKFUNCTION, &HTTPTransfer::seekTrampoline);
  set(CURLOPT_SOCKOPTFUNCTION, &OpenSockets::noteOpened);
  set(CURLOPT_CLOSESOCKETFUNCTION, &OpenSockets::closeNoted);
  set(CURLOPT_CLOSESOCKETDATA, nullptr);
  set(CURLOPT_PREREQFUNCTION, &HTTPTransfer::prereqTrampoline);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &HTTPTransfer::progressTrampoline);
  return ok;
}

bool HTTPTransfer::appendHeaders(const VOKURLRequest& request, bool sendsBody) {
  bool ok = true;
  auto add = [&](const std::string& line) { ok = ok && headerList_.append(line.c_str()); };
  bool hasAccept = false;
  for (const auto& [name, value] : request.headers()) {
    if (headerNameEquals(name, "Content-Length")) {
      // The length always matches the body sent; with a body libcurl writes it.
      if (!sendsBody) add(name + ": 0");
      continue;
    }
    // Body framing and the 100-continue handshake are the transport's: a
    // stale value here would desynchronise the connection or stall the body.
    if (headerNameEquals(name, "Transfer-Encoding") || headerNameEquals(name, "Expect")) continue;
    if (headerNameEquals(name, "Accept")) hasAccept = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    add(line);
  }
  // "Name:" removes a header libcurl would add on its own.
  add("Expect:");
  if (!hasAccept) add("Accept:");
  return ok;
}

bool HTTPTransfer::setOptions(CURL* easy, const TransferLimits& limits) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url_.c_str());
  set(CURLOPT_ERRORBUFFER, errorBuffer_);
  set(CURLOPT_HTTPHEADER, headerList_.get());
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_READDATA, this);
  set(CURLOPT_SEEKDATA, this);
  set(CURLOPT_PREREQDATA, this);
  set(CURLOPT_XFERINFODATA, this);
  set(CURLOPT_CONNECTTIMEOUT_MS,
      limits.connectTimeout > 0
          ? std::clamp(static_cast<long>(std::ceil(limits.connectTimeout * 1000)), 1L,
                       kConnectForever)
          : kConnectForever);
  if (limits.stallTimeout > 0) {
    stallLimit_ = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(limits.stallTimeout));
  }
  // A CA file of the request's own replaces the system's store; without one
  // a reused handle goes back to the store libcurl was built with.
  if (!limits.caFile.empty()) {
    set(CURLOPT_CAINFO, limits.caFile.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else {
    const SystemTrust& trust = systemTrust();
    set(CURLOPT_CAINFO, trust.caFile.empty() ? nullptr : trust.caFile.c_str());
    set(CURLOPT_CAPATH, trust.caPath.empty() ? nullptr : trust.caPath.c_str());
  }
  return ok;
}

VOKErrorPtr HTTPTransfer::setUp(CURL* easy, bool configured, const VOKURLRequest& request,
                                VOKBufferPtr body, VOKBodySourcePtr source,
                                const TransferLimits& limits) {
  easy_ = easy;
  // What every request sets alike is set once per handle; a reused handle
  // is not reset, so below every option a request may change is set again.
  handleConfigured_ = configured || configure(easy);
  url_ = request.URL();
  // Refused when it was built (it would go to another host): never sent.
  if (request.refusal()) return request.refusal();
  if (auto error = checkURL(url_)) return error;
  if (auto error = checkHeaders(request)) return error;

  method_ = request.HTTPMethod();
  source_ = std::move(source);
  body_ = source_ ? nullptr : std::move(body);
  bodySize_ = source_ ? static_cast<std::size_t>(source_->size()) : (body_ ? body_->size() : 0);
  head_ = method_ == "HEAD";
  const bool sendsBody = !head_ && (bodySize_ > 0 || method_ == "PUT" || method_ == "POST");

  if (handleConfigured_ && !appendHeaders(request, sendsBody)) {
    return makeTransportError(CURLE_OUT_OF_MEMORY, "the header list", url_);
  }
  bool ok = handleConfigured_ && setOptions(easy, limits);
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  // A plain GET first: it clears what an earlier request on the handle set
  // (upload, no body, a method of its own).
  set(CURLOPT_HTTPGET, 1L);
  const char* customMethod = nullptr;
  if (head_) {
    set(CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodySize_));
    // UPLOAD means PUT; other methods keep their own name (no form defaults
    // such as the Content-Type libcurl adds to a POST).
    if (method_ != "PUT") customMethod = method_.c_str();
  } else if (method_ != "GET") {
    customMethod = method_.c_str();
  }
  set(CURLOPT_CUSTOMREQUEST, customMethod);
  if (!ok) return makeTransportError(CURLE_FAILED_INIT, "the transfer could not be set up", url_);
  return nullptr;
}

void HTTPTransfer::reportEnd(CURLcode code) const noexcept {
  if (!hasTransferSink() || easy_ == nullptr) return;
  try {
    TransferRecord record;
    record.method = method_;
    record.url = url_;
    long status = 0;
    curl_off_t sent = 0;
    curl_off_t received = 0;
    curl_off_t micros = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &received);
    curl_easy_getinfo(easy_, CURLINFO_TOTAL_TIME_T, &micros);
    record.status = response_ ? status : 0;
    record.bytesSent = sent;
    record.bytesReceived = received;
    record.seconds = static_cast<double>(micros) / 1e6;
    if (const VOKErrorPtr error = errorFor(code)) {
      const auto it = error->details().find(ERROR_MESSAGE);
      record.error = it != error->details().end() ? it->second : error->description();
    }
    reportTransfer(record);
  } catch (...) {
    // A trace line is not worth a failed transfer.
  }
}

VOKErrorPtr HTTPTransfer::errorFor(CURLcode code) const {
  if (code == CURLE_OK) return nullptr;
  if (sourceError_) return sourceError_;
  if (code == CURLE_OUT_OF_MEMORY && !response_ && stopReason_.empty()) {
    // What libcurl reports, without a word, for a header line above its
    // 100 KiB limit; true lack of memory is far less likely here.
    return makeTransportError(CURLE_WEIRD_SERVER_REPLY,
                              "the reply's header section is too large (a header line of more "
                              "than 100 KiB), or memory ran out while reading it",
                              url_);
  }
  if (stalled_) {
    const double seconds = std::chrono::duration<double>(stallLimit_).count();
    char text[112];
    std::snprintf(text, sizeof text,
                  "no byte moved in either direction for %g s, the transfer was given up", seconds);
    return makeTransportError(CURLE_OPERATION_TIMEDOUT, text, url_);
  }
  if (stopReason_.empty()) return makeTransportError(code, errorBuffer_, url_);
  return makeTransportError(stopCode_ != CURLE_OK ? stopCode_ : code, stopReason_, url_);
}

std::size_t HTTPTransfer::headerLine(const char* data, std::size_t length) noexcept {
  if (stallLimit_.count() > 0) lastMoved_ = Clock::now();
  try {
    if (response_) return length;  // trailers after a chunked body
    headBytes_ += length;
    if (headBytes_ > kMaxHeadBytes) {
      setStopReason("the reply's header section is too large (more than " +
                        std::to_string(kMaxHeadBytes / 1024) + " KiB)",
                    CURLE_WEIRD_SERVER_REPLY);
      return 0;
    }
    if (!replyHead_.feed(std::string_view(data, length))) return length;
    if (!replyHead_.framingError().empty()) {
      // Stopping here also keeps the connection out of reuse: libcurl closes
      // a connection whose transfer ends early.
      setStopReason(replyHead_.framingError(), CURLE_WEIRD_SERVER_REPLY);
      return 0;
    }
    response_ =
        std::make_shared<VOKHTTPResponse>(url_, replyHead_.status(), replyHead_.takeHeaders());
    return onResponse(response_) ? length : 0;
  } catch (...) {
    try {
      setStopReason("out of memory while reading the reply head", CURLE_OUT_OF_MEMORY);
    } catch (...) {
    }
    return 0;
  }
}

std::size_t HTTPTransfer::headerTrampoline(char* data, std::size_t size, std::size_t count,
                                           void* self) noexcept {
  return static_cast<HTTPTransfer*>(self)->headerLine(data, size * count);
}

std::size_t HTTPTransfer::writeTrampoline(char* data, std::size_t size, std::size_t count,
                                          void* self) noexcept {
  auto* transfer = static_cast<HTTPTransfer*>(self);
  const std::size_t length = size * count;
  if (!transfer->response_) {
    // libcurl ends every head with an empty line before any body byte, so
    // this only guards against a server that never sent one.
    if (transfer->headerLine("\r\n", 2) == 0) return 0;
  }
  return transfer->onBody(data, length) ? length : 0;
}

std::size_t HTTPTransfer::readTrampoline(char* buffer, std::size_t size, std::size_t count,
                                         void* self) noexcept {
  auto* transfer = static_cast<HTTPTransfer*>(self);
  const std::size_t room = size * count;
  const std::size_t left = transfer->bodySize_ - transfer->bodyOffset_;
  const std::size_t length = std::min(room, left);
  if (length == 0) return 0;
  if (transfer->source_) return transfer->readSource(buffer, length);
  std::memcpy(buffer, transfer->body_->data() + transfer->bodyOffset_, length);
  transfer->bodyOffset_ += length;
  return length;
}

std::size_t HTTPTransfer::readSource(char* buffer, std::size_t length) noexcept {
  try {
    VOKErrorPtr error;
    const std::int64_t got =
        source_->read(bodyOffset_, reinterpret_cast<std::uint8_t*>(buffer), length, error);
    if (got > 0) {
      bodyOffset_ += static_cast<std::size_t>(got);
      return static_cast<std::size_t>(got);
    }
    // Short of its announced length the request cannot be framed.
    sourceError_ = got < 0 && error ? error
                                    : makeTransportError(CURLE_READ_ERROR,
                                                         "the request body ended after " +
                                                             std::to_string(bodyOffset_) + " of " +
                                                             std::to_string(bodySize_) + " bytes",
                                                         url_);
  } catch (...) {
    sourceError_ = nullptr;
    setStopReason("the request body could not be read", CURLE_READ_ERROR);
  }
  return CURL_READFUNC_ABORT;
}

int HTTPTransfer::seekTrampoline(void* self, curl_off_t offset, int origin) noexcept {
  auto* transfer = static_cast<HTTPTransfer*>(self);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > transfer->bodySize_) {
    return CURL_SEEKFUNC_FAIL;
  }
  transfer->bodyOffset_ = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int HTTPTransfer::prereqTrampoline(void* self, char*, char*, int remotePort,
                                   int localPort) noexcept {
  auto* transfer = static_cast<HTTPTransfer*>(self);
  // The stall limit starts once connected; setting up the connection has a
  // limit of its own.
  transfer->connected_ = true;
  transfer->lastMoved_ = Clock::now();
  transfer->localPort_ = localPort;
  transfer->remotePort_ = remotePort;
  transfer->socket_ = CURL_SOCKET_BAD;
  return CURL_PREREQFUNC_OK;
}

std::uint64_t HTTPTransfer::socketBytesMoved() noexcept {
  if (socket_ == CURL_SOCKET_BAD) socket_ = OpenSockets::find(localPort_, remotePort_);
  if (socket_ == CURL_SOCKET_BAD) return 0;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(socket_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  // Older kernels fill less of the record; their counters then stay 0.
  if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return 0;
  }
  return info.tcpi_bytes_received + info.tcpi_bytes_acked;
}

bool HTTPTransfer::stalled(curl_off_t down, curl_off_t up) noexcept {
  const auto now = Clock::now();
  if (down != lastDown_ || up != lastUp_) {
    lastDown_ = down;
    lastUp_ = up;
    lastMoved_ = now;
    return false;
  }
  if (!connected_) return false;
  // Body counters and whole header lines say nothing about a head or body
  // that trickles in below them; the socket's own counters do. They are read
  // only while those counters stand still, at most once per idle check: a
  // change counts as movement at the time it is seen, which stretches the
  // limit by at most one check and never cuts it short.
  if (now - lastSocketReading_ >= kIdleCheckInterval / 2) {
    lastSocketReading_ = now;
    const std::uint64_t onSocket = socketBytesMoved();
    if (onSocket != lastOnSocket_) {
      lastOnSocket_ = onSocket;
      lastMoved_ = now;
      return false;
    }
  }
  return now - lastMoved_ >= stallLimit_;
}

int HTTPTransfer::progressTrampoline(void* self, curl_off_t, curl_off_t dlnow, curl_off_t,
                                     curl_off_t ulnow) noexcept {
  auto* transfer = static_cast<HTTPTransfer*>(self);
  if (transfer->stallLimit_.count() > 0 && transfer->stalled(dlnow, ulnow)) {
    transfer->stalled_ = true;
    return 1;
  }
  return transfer->onProgress(static_cast<std::int64_t>(ulnow)) ? 0 : 1;
}

}  // namespace vok::platform
