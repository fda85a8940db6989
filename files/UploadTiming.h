// A probe for benchmarks: how long keeping the progress of each accepted part
// takes inside a real upload, from the part's acceptance to the store's
// synchronize. Not set, it costs one relaxed load per part.
#pragma once

#include <chrono>

namespace vok::files {

using PartRecordProbe = void (*)(std::chrono::nanoseconds);
// Called on the upload's worker thread after each accepted part.
void setPartRecordProbe(PartRecordProbe probe);
PartRecordProbe partRecordProbe();

}  // namespace vok::files
