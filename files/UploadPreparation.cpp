#include "files/UploadPreparation.h"

#include <utility>

#include "core/ObjectKey.h"
#include "platform/files/FileSystem.h"
#include "platform/store/RecordLock.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKMultipart.h"

namespace vok::files {

std::string dateText(const vok::platform::FileAttributes& attributes) {
  return attributes.modificationDate + " changed " + attributes.statusChangeDate;
}

VOKErrorPtr checkUploadSettings(UploadRun& run, const std::string& key, int partsInFlight) {
  if (VOKErrorPtr bad = vok::core::checkObjectKey(key)) return bad;
  if (run.partSize < 1 || run.partSize > VOKMultipart::kMaxPartSize) {
    return uploadError(
        VOK_CLIENT_ERROR_INVALID_ARGUMENT,
        "the part size " + std::to_string(run.partSize) + " is not between 1 byte and 5 GiB");
  }
  if (partsInFlight < 1 || partsInFlight > VOKMultipart::kMaxPartsInFlight) {
    return uploadError(VOK_CLIENT_ERROR_INVALID_ARGUMENT,
                       "parts in flight must be from 1 to " +
                           std::to_string(VOKMultipart::kMaxPartsInFlight) + ", not " +
                           std::to_string(partsInFlight));
  }
  run.partsInFlight = static_cast<std::size_t>(partsInFlight);
  return nullptr;
}

VOKErrorPtr openUploadFile(UploadRun& run) {
  // A file that is missing or cannot be read would upload an empty object.
  VOKErrorPtr error;
  run.file = vok::platform::FileReader::open(run.path, error);
  if (!run.file) return error;
  const auto attributes = run.file->attributes();
  if (!attributes) return vok::platform::fileError(EIO, "cannot examine " + run.path, run.path);
  run.length = attributes->size;
  // What such a store would refuse at the complete request, after every
  // part was sent.
  if (run.target.client.serviceProfile == VOKServiceProfile::S3 &&
      run.partSize < VOKMultipart::kMinS3PartSize) {
    return uploadError(VOK_CLIENT_ERROR_INVALID_ARGUMENT,
                       "the part size " + std::to_string(run.partSize) +
                           " is under the 5 MiB an S3-style store takes");
  }
  // No store takes a part number above 10,000: a larger file goes in larger
  // parts, and the records keep the size it went in.
  const std::uint64_t set =
      std::exchange(run.partSize, VOKMultipart::partSizeFor(run.length, run.partSize));
  if (run.partSize != set) {
    if (run.partSize > VOKMultipart::kMaxPartSize) {
      return uploadError(VOK_CLIENT_ERROR_INVALID_ARGUMENT,
                         "the file " + run.path + " of " + std::to_string(run.length) +
                             " bytes would need more than 10000 parts of 5 GiB");
    }
    if (logging()) {
      VOKLog::LogD("part size " + std::to_string(run.partSize) + ": the " +
                   std::to_string(run.length) + " bytes of " + run.path +
                   " would need more than 10000 parts of " + std::to_string(set));
    }
  }
  run.modificationDate = dateText(*attributes);
  run.pathHash = VOKMultipart::hashOfPath(run.path);
  return nullptr;
}

VOKErrorPtr lockUploadRecords(UploadRun& run, const std::string& key,
                              const std::shared_ptr<vok::platform::KeyValues>& store) {
  // The store must work before anything is sent: progress that cannot be
  // kept is an upload that cannot resume.
  run.record = std::make_unique<UploadRecord>(store, key, run.pathHash, run.modificationDate);
  VOKErrorPtr error;
  if (!run.record->check(error)) return error;
  // Two uploads of one file to one key would share these records.
  bool busy = false;
  run.lock = run.record->lock(busy, error);
  if (run.lock) return nullptr;
  if (!busy) return error;
  return uploadError(VOK_CLIENT_ERROR_BUSY,
                     "another upload of this file is in progress: " + run.path + " to " + key);
}

VOKErrorPtr chooseUploadId(UploadRun& run, const std::string& issued) {
  VOKErrorPtr error;
  auto kept = run.record->kept(error);
  if (error) return error;
  if (kept && kept->partSize == run.partSize) {
    run.resumed = true;
    run.uploadId = kept->uploadId;
    run.keptParts = std::move(kept->parts);
    if (issued != run.uploadId) run.spareUploadId = issued;
  } else {
    if (kept) {
      if (logging()) {
        VOKLog::LogD("kept upload " + kept->uploadId + " has another part size: afresh");
      }
      run.abortUpload(kept->uploadId);
      run.record->clear();
    }
    run.uploadId = issued;
  }
  return nullptr;
}

}  // namespace vok::files
