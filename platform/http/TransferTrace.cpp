#include "platform/http/TransferTrace.h"

#include <memory>
#include <utility>

#include "vok/VOKThreadSafety.h"

namespace vok::platform {
namespace {

using SinkPtr = std::shared_ptr<const TransferSink>;

// As the log sink: copied out under the lock and called without it; never
// destroyed, since workers may end transfers during exit.
Locked<SinkPtr>& slot() {
  static auto* const instance = new Locked<SinkPtr>;
  return *instance;
}

SinkPtr current() {
  return slot().with([](const SinkPtr& sink) { return sink; });
}

}  // namespace

void setTransferSink(TransferSink sink) {
  SinkPtr next = sink ? std::make_shared<const TransferSink>(std::move(sink)) : nullptr;
  // The old sink is released after the lock, in case its destructor reports.
  slot().with([&](SinkPtr& sink) { std::swap(sink, next); });
}

bool hasTransferSink() { return current() != nullptr; }

void reportTransfer(const TransferRecord& record) {
  if (const SinkPtr sink = current()) (*sink)(record);
}

std::string maskedURL(const std::string& url, const std::string& mask) {
  const auto query = url.find('?');
  if (query == std::string::npos) return url;
  std::string out = url.substr(0, query + 1);
  std::size_t at = query + 1;
  while (at <= url.size()) {
    auto end = url.find('&', at);
    if (end == std::string::npos) end = url.size();
    const std::string field = url.substr(at, end - at);
    // The six-string form's Signature, V4's signature and session token.
    bool masked = false;
    for (const char* name : {"Signature=", "X-Amz-Signature=", "X-Amz-Security-Token="}) {
      if (!masked && field.rfind(name, 0) == 0) {
        out += name + mask;
        masked = true;
      }
    }
    if (!masked) out += field;
    if (end < url.size()) out += '&';
    at = end + 1;
  }
  return out;
}

}  // namespace vok::platform
