/*
 * Registers the store environment with GoogleTest before main runs, for the whole test program.
 */
#include "FileTestSupport.h"

namespace {
[[maybe_unused]] ::testing::Environment* const gStore =
    ::testing::AddGlobalTestEnvironment(new vok::test::StoreEnvironment);
}  // namespace
