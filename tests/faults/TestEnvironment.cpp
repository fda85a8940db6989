// Set-up of the whole program: the progress store of every resumable upload
// lives in a temporary folder, never in the user's state folder, and the
// character table std::regex reads is filled before the fault rows compile
// patterns on many threads at once.
#include <locale>

#include "FaultSupport.h"

namespace {

class TestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    VOKMultipart::setProgressStorePath(vok::faults::progressStorePath());
    // std::ctype<char>::narrow fills its cache on first use of each
    // character, unguarded; the emulator compiles a fault's pattern on the
    // thread that adds it.
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    for (int c = 0; c < 256; ++c) ctype.narrow(static_cast<char>(c), '\0');
  }
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TestEnvironment);

}  // namespace
