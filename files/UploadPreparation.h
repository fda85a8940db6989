// The steps that make a resumable upload's run ready before its parts: its
// settings checked, the file opened and measured, the records and their lock
// taken, and the upload id chosen between the kept one and the one just
// issued. Each gives nullptr, or the error the upload ends with.
//
// Threads: the upload's own thread.
#pragma once

#include <memory>
#include <string>

#include "files/UploadRun.h"
#include "platform/files/FileSystem.h"
#include "platform/store/KeyValues.h"
#include "vok/VOKTypes.h"

namespace vok::files {

// The modification time, and the status change time that no call can set
// back: a file replaced by another of the same modification time must not
// resume the other's parts.
std::string dateText(const vok::platform::FileAttributes& attributes);
// The key, the part size and the parts in flight, before anything is read.
VOKErrorPtr checkUploadSettings(UploadRun& run, const std::string& key, int partsInFlight);
// Opens the file and fixes the part size it goes in (more than 10,000 parts
// take larger ones), its modification date and its path's hash.
VOKErrorPtr openUploadFile(UploadRun& run);
// The records of this file and key, and the lock two uploads of them share.
VOKErrorPtr lockUploadRecords(UploadRun& run, const std::string& key,
                              const std::shared_ptr<vok::platform::KeyValues>& store);
// The kept upload goes on when it was made with this part size; the one
// just issued then waits as a spare until the kept one has taken a part.
VOKErrorPtr chooseUploadId(UploadRun& run, const std::string& issued);

}  // namespace vok::files
