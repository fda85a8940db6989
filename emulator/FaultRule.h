#pragma once

#include <string>
#include <vector>

#include "emulator/Fault.h"

namespace vok::emulator {

// Faults given on the command line, so that a program under test (or awscli)
// can be watched meeting them. RULE is comma-separated NAME=VALUE pairs:
//   status=503,code=SlowDown     an error reply (the default: 500 InternalError)
//   reset-after=BYTES            the reply, reset after BYTES body bytes
//   stall=MS                     nothing sent for MS milliseconds, then a close
//   delay=MS                     the reply after MS milliseconds
//   method=GET, target=REGEX     which requests (default: any)
//   skip=N                       the first N matching requests pass
//   count=N                      then N get the fault (default 1)
//   every=K                      with count: every K-th matching request
//                                (every=2: each first try, each retry passes)
// Throws std::invalid_argument, saying what is wrong.
std::vector<Fault> parseFaultRule(const std::string& rule);

}  // namespace vok::emulator
