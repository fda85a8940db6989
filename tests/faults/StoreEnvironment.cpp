// The progress store of every resumable upload of this program lives in a
// temporary folder, never in the user's state folder.
#include "FaultSupport.h"

namespace {

class StoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { VOKMultipart::setProgressStorePath(vok::faults::progressStorePath()); }
};

[[maybe_unused]] ::testing::Environment* const gStore =
    ::testing::AddGlobalTestEnvironment(new StoreEnvironment);

}  // namespace
