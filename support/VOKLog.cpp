#include "vok/VOKLog.h"

#include <atomic>
#include <string>
#include <utility>

#include "platform/http/TransferTrace.h"
#include "platform/system/LogSink.h"
#include "types/HeaderName.h"
#include "vok/VOKConstants.h"

// Only a flag: no other state is published through it, so relaxed order is enough.
std::atomic<bool> isEnableLog{false};

namespace {

void writeWithPrefix(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size());
  line.append(prefix);
  line.append(message);
  vok::platform::writeLogLine(line);
}

}  // namespace

// With relaxed order, a thread logging at the same moment may still act on the old value.
void VOKLog::enableLog(bool enable) { isEnableLog.store(enable, std::memory_order_relaxed); }

void VOKLog::LogE(std::string_view message) {
  if (isEnableLog.load(std::memory_order_relaxed)) writeWithPrefix("VOK_ERROR: ", message);
}

void VOKLog::LogD(std::string_view message) {
  if (isEnableLog.load(std::memory_order_relaxed)) writeWithPrefix("VOK_DEBUG: ", message);
}

void VOKLog::setSink(Sink sink) { vok::platform::setLogSink(std::move(sink)); }

void VOKLog::write(std::string_view line) { vok::platform::writeLogLine(line); }

void VOKLog::setRequestSink(RequestSink sink) {
  // An empty sink must be caught here: wrapped in the lambda below it would look like a real one
  // and throw std::bad_function_call on the first record.
  if (!sink) {
    vok::platform::setTransferSink({});
    return;
  }
  vok::platform::setTransferSink([sink = std::move(sink)](const vok::platform::TransferRecord& r) {
    const Request request{r.method,        vok::platform::maskedURL(r.url, maskText()),
                          r.status,        r.bytesSent,
                          r.bytesReceived, r.seconds,
                          r.error};
    sink(request);
  });
}

const char* VOKLog::maskText() { return "<masked>"; }

std::string VOKLog::describeHeaders(const VOKStringMap& headers) {
  std::string text = "{";
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) text += "; ";
    first = false;
    text += name;
    text += ": ";
    // A session token is a credential as much as a signature is.
    const bool secret = vok::types::headerNameEquals(name, HTTP_HEADER_FIELD_AUTH) ||
                        vok::types::headerNameEquals(name, "x-amz-security-token");
    text += secret ? maskText() : value;
  }
  text += '}';
  return text;
}
