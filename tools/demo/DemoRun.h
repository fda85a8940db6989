// The demo: every operation of the library once, against an emulator
// started in this process on a free loopback port. `vok demo` runs it.
#pragma once

#include <ostream>

namespace vok::demo {

// Writes one transcript line per step, each with a value taken from the
// reply, to `out`. Returns 0 when every step gave what it should, else 1.
int runDemo(std::ostream& out);

}  // namespace vok::demo
