// The process's resident memory, as the operating system counts it now (not
// the peak).
#pragma once

#include <cstdint>

namespace vok::platform {

// Resident bytes of the calling process; false with an errno value in
// `errorNumber` when the system cannot tell.
bool residentMemory(std::uint64_t& bytes, int& errorNumber);

}  // namespace vok::platform
