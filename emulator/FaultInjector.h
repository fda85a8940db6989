#pragma once

#include <functional>

#include "emulator/FaultTable.h"
#include "emulator/ReplyGate.h"
#include "emulator/ServiceCall.h"

namespace vok::emulator {

// Carries out the injected faults that match a request.
class FaultInjector {
 public:
  explicit FaultInjector(FaultTable& faults) : faults_(faults) {}

  // Where the replies of HoldAfterBytes faults wait.
  ReplyGate& heldReplies() { return held_; }

  // Applies the first matching fault. True when the fault has answered the
  // call (serve may have run inside); false when the call is to be served
  // as usual, possibly with its reply altered on the way out.
  bool intercept(ServiceCall& c, const std::function<void(ServiceCall&)>& serve);

 private:
  FaultTable& faults_;
  ReplyGate held_;
};

}  // namespace vok::emulator
