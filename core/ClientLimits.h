// The shared client's transport time limits, read when a request is sent.
#pragma once

#include "platform/TransferLimits.h"
#include "vok/VOKClient.h"

namespace vok::core {

inline vok::platform::TransferLimits clientTransferLimits() {
  const auto client = VOKClient::sharedInstanceManage();
  return {client->connectTimeout(), client->stallTimeout()};
}

}  // namespace vok::core
