// The kept progress of one resumable download in the progress store: which
// object (bucket, key, ETag, length, the MD5 it must end with), the partial
// file's path and the range size it was fetched in, and one entry per range
// whose bytes are durable in the partial file, with the checksum of those
// bytes taken as they were written. The record is named by the target file
// itself (its folder's device and inode, and its name), so that every
// spelling of one file finds the same record and the same lock. The key
// format lives here and nowhere else.
//
// Threads: keepRange may be called from several threads of one download at
// once (the store is thread-safe); the rest from the download's own thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "files/RecordStore.h"
#include "platform/files/DownloadFile.h"
#include "platform/store/KeyValues.h"
#include "vok/VOKTypes.h"

namespace vok::files {

class DownloadRecord {
 public:
  // The object a download fetches, as its first reply gave it.
  struct Object {
    // Default initialisers, so that designated initialisers may leave them out.
    std::string bucket{};
    std::string key{};
    std::string etag{};
    std::uint64_t length = 0;
    // The MD5s the whole file must have, in hex; empty when not known.
    std::string etagMd5{};
    std::string metaMd5{};
  };
  // What an earlier run kept.
  struct Kept {
    Object object;
    std::string partial;
    std::uint64_t rangeSize = 0;
    // Index of each range in the partial file, with its bytes' checksum
    // (empty when the record's entry does not read as one).
    std::map<std::uint64_t, std::string> ranges;
  };

  // The record of the download to the file called `name` in `folder`.
  DownloadRecord(std::shared_ptr<vok::platform::KeyValues> store,
                 const vok::platform::FileIdentity& folder, const std::string& name);

  // The kept record; nullopt when there is none or it does not read as one
  // of this form (the caller then starts afresh, dropping its partial file).
  // `found` says whether anything was stored under the record's key.
  std::optional<Kept> kept(bool& found, VOKErrorPtr& error);
  // Starts the record of a download afresh, without any range.
  bool start(const Object& object, const std::string& partial, std::uint64_t rangeSize,
             VOKErrorPtr& error);
  // One range more, once its bytes are durable; the cost does not grow with
  // the ranges kept before.
  bool keepRange(std::uint64_t index, const std::string& checksum, VOKErrorPtr& error);
  // Removes the record; one that cannot be removed is only logged (a later
  // run then finds its ranges' checksums wrong, or the object changed, and
  // fetches again).
  void clear();
  // Removes the record an earlier release kept of a download of bucket/key
  // to the lexical path `absoluteTarget`; whether there was one.
  bool dropEarlierForm(const std::string& bucket, const std::string& key,
                       const std::string& absoluteTarget);

  // The lock two downloads to one file share; nullptr with `busy` when
  // another holds it.
  std::unique_ptr<vok::platform::RecordLock> lock(bool& busy, VOKErrorPtr& error) {
    return store_.lock(lockName_, busy, error);
  }

 private:
  RecordStore store_;
  std::string key_;
  std::string lockName_;
};

}  // namespace vok::files
