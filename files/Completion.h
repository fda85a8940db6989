// The completion step of one resumable upload: the complete request with
// the part list, and the end of the kept records.
#pragma once

#include "files/PartLoop.h"
#include "files/UploadRun.h"
#include "vok/VOKTypes.h"

namespace vok::files {

// Sends the complete request for the parts of `loop`. Returns whether the
// object is complete; `error` says why not. The records are removed once
// the request has been answered (also with a failure), as long as every
// part has its record.
bool completeUpload(UploadRun& run, const PartLoop& loop, VOKErrorPtr& error);

}  // namespace vok::files
