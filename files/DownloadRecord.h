// The kept progress of one resumable download in the progress store: the
// object's ETag and length, the partial file's path and the range size it
// was fetched in, and one entry per range whose bytes are durable in the
// partial file. The key format lives here and nowhere else.
//
// Threads: keepRange may be called from several threads of one download at
// once (the store is thread-safe); the rest from the download's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/store/KeyValues.h"
#include "vok/VOKTypes.h"

namespace vok::files {

class DownloadRecord {
 public:
  // What an earlier run kept.
  struct Kept {
    std::string etag;
    std::uint64_t length = 0;
    std::string partial;
    std::uint64_t rangeSize = 0;
    std::set<std::uint64_t> ranges;  // indices of the ranges in the partial file
  };

  // The record of a download of bucket/key to the file at `absoluteTarget`:
  // "download", the hash of the target's path, a blank, then "BUCKET/KEY".
  DownloadRecord(std::shared_ptr<vok::platform::KeyValues> store, const std::string& bucket,
                 const std::string& key, const std::string& absoluteTarget);

  // Whether the store can be used at all.
  bool check(VOKErrorPtr& error);
  // The kept record; nullopt when there is none or it does not read as one
  // (the caller then starts afresh).
  std::optional<Kept> kept(VOKErrorPtr& error);
  // Starts the record of a download afresh, without any range.
  bool start(const std::string& etag, std::uint64_t length, const std::string& partial,
             std::uint64_t rangeSize, VOKErrorPtr& error);
  // One range more, once its bytes are durable; the cost does not grow with
  // the ranges kept before.
  bool keepRange(std::uint64_t index, VOKErrorPtr& error);
  // Removes the record; one that cannot be removed is only logged (a later
  // run then finds its partial file gone or of another size, or the object
  // changed, and starts afresh).
  void clear();

  // The name two downloads to one file lock (RecordLock).
  const std::string& lockName() const { return lockName_; }

 private:
  std::shared_ptr<vok::platform::KeyValues> store_;
  std::string key_;
  std::string lockName_;
};

}  // namespace vok::files
