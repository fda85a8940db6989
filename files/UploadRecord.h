// The kept progress of one resumable upload in the progress store: the
// upload id, the ETag of every accepted part, and the part size they were
// made with. The key formats live here and nowhere else.
//
// Used by one upload's thread at a time; the store itself is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/store/KeyValues.h"
#include "vok/VOKTypes.h"

namespace vok::files {

// The keys of one upload's records: "uploadId", "savedPart" and "partSize",
// each followed by the object key, the path hash and the modification date.
struct RecordKeys {
  RecordKeys(const std::string& key, const std::string& pathHash,
             const std::string& modificationDate);
  std::string uploadId;
  std::string savedPart;
  std::string partSize;
};

class UploadRecord {
 public:
  // Records without a part size were made with the one part size there was.
  static constexpr std::uint64_t kPartSizeOfOldRecords = 262144;

  UploadRecord(std::shared_ptr<vok::platform::KeyValues> store, RecordKeys keys);

  // Whether the store can be used at all.
  bool check(VOKErrorPtr& error);

  std::optional<std::string> keptUploadId(VOKErrorPtr& error);
  std::optional<VOKStringMap> keptParts(VOKErrorPtr& error);
  // The part size the kept records were made with.
  std::uint64_t keptPartSize(VOKErrorPtr& error);

  // Starts the records of an upload: its id and part size, no parts.
  bool start(const std::string& uploadId, std::uint64_t partSize, VOKErrorPtr& error);
  // Keeps the whole map once (dropping whatever else the record held), then
  // one entry per part, so a part costs the same at part 4,000 as at part 1.
  bool keepPart(const VOKStringMap& all, const std::string& number, const std::string& etag,
                VOKErrorPtr& error);
  // Removes all three records; a record that cannot be removed is only
  // logged (a later upload then resumes from it, which the service refuses
  // or completes).
  void clear();

  const std::shared_ptr<vok::platform::KeyValues>& store() const { return store_; }

 private:
  std::shared_ptr<vok::platform::KeyValues> store_;
  RecordKeys keys_;
  bool wholeMapWritten_ = false;
};

}  // namespace vok::files
