/*
 * Holds one process-wide probe pointer, null until set; relaxed order suffices as it publishes no
 * other data.
 */
#include "files/UploadTiming.h"

#include <atomic>

namespace vok::files {
namespace {
std::atomic<PartRecordProbe> gProbe{nullptr};
}  // namespace

void setPartRecordProbe(PartRecordProbe probe) { gProbe.store(probe, std::memory_order_relaxed); }
PartRecordProbe partRecordProbe() { return gProbe.load(std::memory_order_relaxed); }

}  // namespace vok::files
