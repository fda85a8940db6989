// One record per request that went on the wire, for a readable trace beside
// the debug lines: an application (the vok program's --verbose) installs a
// sink; with none, nothing is gathered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vok::platform {

struct TransferRecord {
  std::string method;
  std::string url;  // as sent: a signed URL's query holds its signature
  long status = 0;  // 0: no reply came
  std::int64_t bytesSent = 0;
  std::int64_t bytesReceived = 0;
  double seconds = 0;
  std::string error;  // the transport error's text; empty when a reply came
};

using TransferSink = std::function<void(const TransferRecord&)>;

// Installs `sink` (an empty function removes it); safe while transfers end.
void setTransferSink(TransferSink sink);
bool hasTransferSink();
// Hands `record` to the sink, if any, on the calling thread.
void reportTransfer(const TransferRecord& record);
// `url` with the value of a "Signature", "X-Amz-Signature" or
// "X-Amz-Security-Token" query parameter replaced by `mask`.
std::string maskedURL(const std::string& url, const std::string& mask);

}  // namespace vok::platform
