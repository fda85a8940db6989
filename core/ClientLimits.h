// The transport time limits of a request, set from its handle's client when
// the request was built.
#pragma once

#include "platform/http/TransferLimits.h"
#include "vok/VOKURLRequest.h"

namespace vok::core {

inline vok::platform::TransferLimits requestTransferLimits(const VOKURLRequest& request) {
  vok::platform::TransferLimits limits;
  limits.connectTimeout = request.connectTimeout();
  limits.stallTimeout = request.stallTimeout();
  limits.caFile = request.caFile();
  return limits;
}

}  // namespace vok::core
