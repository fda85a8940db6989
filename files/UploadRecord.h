// The kept progress of one resumable upload in the progress store: the
// upload id, the part size its parts were made with, and the ETag of every
// accepted part. One value (Kept), read whole and written as the upload
// goes; its three keys are spelled here and nowhere else, as earlier
// releases spelled them, so that their records still resume.
//
// Used by one upload's thread at a time; the store itself is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "files/RecordStore.h"
#include "platform/store/KeyValues.h"
#include "platform/store/RecordLock.h"
#include "vok/VOKTypes.h"

namespace vok::files {

class UploadRecord {
 public:
  // Records without a part size were made with the one part size there was.
  static constexpr std::uint64_t kPartSizeOfOldRecords = 262144;

  // What an earlier run kept.
  struct Kept {
    std::string uploadId{};
    // 0 when the kept size does not read as one: it matches no run's.
    std::uint64_t partSize = kPartSizeOfOldRecords;
    // The ETag of each accepted part, by its number in decimal.
    VOKStringMap parts{};
  };

  // The record of the upload of the file whose path hashes to `pathHash`,
  // modified at `modificationDate`, to the object key `key`.
  UploadRecord(std::shared_ptr<vok::platform::KeyValues> store, const std::string& key,
               const std::string& pathHash, const std::string& modificationDate);

  // Whether the store can be used at all.
  bool check(VOKErrorPtr& error) { return store_.check(error); }
  // The lock two uploads of one file to one key share.
  std::unique_ptr<vok::platform::RecordLock> lock(bool& busy, VOKErrorPtr& error) {
    return store_.lock(lockName_, busy, error);
  }

  // The kept record; nullopt when it holds no upload id (or on error).
  std::optional<Kept> kept(VOKErrorPtr& error);
  // Starts the records of an upload: its id and part size, no parts.
  bool start(const std::string& uploadId, std::uint64_t partSize, VOKErrorPtr& error);
  // Keeps the whole map once (dropping whatever else the record held), then
  // one entry per part, so a part costs the same at part 4,000 as at part 1.
  bool keepPart(const VOKStringMap& all, const std::string& number, const std::string& etag,
                VOKErrorPtr& error);
  // Removes the whole record; a key that cannot be removed is only logged
  // (a later upload then resumes from it, which the service refuses or
  // completes).
  void clear();

  // Where the store keeps its file, for error texts.
  const std::string& storePath() const { return store_.path(); }

 private:
  RecordStore store_;
  // "uploadId", "savedPart" and "partSize", each followed by the object key,
  // the path hash and the modification date.
  const std::string uploadIdKey_;
  const std::string partsKey_;
  const std::string partSizeKey_;
  const std::string lockName_;
  bool wholeMapWritten_ = false;
};

}  // namespace vok::files
