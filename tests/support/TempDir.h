// Moved to the shared fixtures.
#pragma once
#include "tests/support/fixtures/TempDir.h"
