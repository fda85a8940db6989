/*
 * Keeps the progress of a resumable upload as three entries of a key-value store, where a later
 * run with the same keys finds them. start writes the upload id and part size, keepPart adds
 * accepted parts, and clear removes all three. start and keepPart report success only once
 * synchronize has succeeded too.
 */
#include "files/UploadRecord.h"

#include <charconv>

#include "vok/VOKLog.h"

namespace vok::files {

// The modification date is part of each key, so a file with another date finds none of the old
// records.
RecordKeys::RecordKeys(const std::string& key, const std::string& pathHash,
                       const std::string& modificationDate)
    : uploadId("uploadId" + key + pathHash + modificationDate),
      savedPart("savedPart" + key + pathHash + modificationDate),
      partSize("partSize" + key + pathHash + modificationDate) {}

UploadRecord::UploadRecord(std::shared_ptr<vok::platform::KeyValues> store, RecordKeys keys)
    : store_(std::move(store)), keys_(std::move(keys)) {}

bool UploadRecord::check(VOKErrorPtr& error) { return store_->synchronize(error); }

std::optional<std::string> UploadRecord::keptUploadId(VOKErrorPtr& error) {
  auto id = store_->stringForKey(keys_.uploadId, error);
  // An empty id counts as no id, so callers need to test only the optional.
  if (id && id->empty()) return std::nullopt;
  return id;
}

std::optional<VOKStringMap> UploadRecord::keptParts(VOKErrorPtr& error) {
  return store_->dictionaryForKey(keys_.savedPart, error);
}

std::uint64_t UploadRecord::keptPartSize(VOKErrorPtr& error) {
  const auto text = store_->stringForKey(keys_.partSize, error);
  if (!text) return kPartSizeOfOldRecords;
  std::uint64_t size = 0;
  // The whole text must be digits: "262144x" parses as 262144 but stops before the x, and so gives
  // 0.
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), size);
  // A size that does not read as one matches no run's part size: afresh.
  if (ec != std::errc() || end != text->data() + text->size()) return 0;
  return size;
}

bool UploadRecord::start(const std::string& uploadId, std::uint64_t partSize, VOKErrorPtr& error) {
  // Makes the next keepPart replace the parts entry whole, so parts of an earlier upload don't mix
  // with this one's.
  wholeMapWritten_ = false;
  return store_->setObject(uploadId, keys_.uploadId, error) &&
         store_->setObject(std::to_string(partSize), keys_.partSize, error) &&
         store_->synchronize(error);
}

bool UploadRecord::keepPart(const VOKStringMap& all, const std::string& number,
                            const std::string& etag, VOKErrorPtr& error) {
  const bool kept = wholeMapWritten_ ? store_->setEntry(keys_.savedPart, number, etag, error)
                                     : store_->setObject(all, keys_.savedPart, error);
  if (!kept || !store_->synchronize(error)) return false;
  // Set only after a durable write: if the first write fails, the next call writes the whole map
  // again.
  wholeMapWritten_ = true;
  return true;
}

void UploadRecord::clear() {
  VOKErrorPtr error;
  if (!store_->removeObjectForKey(keys_.uploadId, error)) {
    VOKLog::LogD("kept upload id not removed: " + error->description());
  }
  if (!store_->removeObjectForKey(keys_.savedPart, error)) {
    VOKLog::LogD("kept parts not removed: " + error->description());
  }
  if (!store_->removeObjectForKey(keys_.partSize, error)) {
    VOKLog::LogD("kept part size not removed: " + error->description());
  }
  wholeMapWritten_ = false;
}

}  // namespace vok::files
