// The transport time limits of a request, set from its handle's client when
// the request was built.
#pragma once

#include "platform/TransferLimits.h"
#include "vok/VOKClient.h"
#include "vok/VOKURLRequest.h"

namespace vok::core {

inline vok::platform::TransferLimits requestTransferLimits(const VOKURLRequest& request) {
  vok::platform::TransferLimits limits;
  limits.connectTimeout = request.connectTimeout();
  limits.stallTimeout = request.stallTimeout();
  return limits;
}

// The shared client's limits, for sends that carry no request of a handle.
inline vok::platform::TransferLimits clientTransferLimits() {
  const auto client = VOKClient::sharedInstanceManage();
  return {client->connectTimeout(), client->stallTimeout()};
}

}  // namespace vok::core
