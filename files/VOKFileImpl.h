// The private state of a VOKFile, kept out of the public header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vok/VOKFile.h"
#include "vok/VOKThreadSafety.h"

namespace vok::files {
class FileDownload;
}
class VOKMultipart;

struct VOKFile::Impl {
  // The fields of a file handle beyond a data handle's, behind the handle's
  // lock.
  struct Own {
    std::string path;
    std::optional<double> completionStallTimeout;
    std::optional<std::uint64_t> partSize;
    std::optional<int> partsInFlight;
    std::optional<int> rangesInFlight;
    bool verifyDownload = true;
    // The latest resumable upload, while it runs.
    std::weak_ptr<VOKMultipart> upload;
  };

  // Queues the GET whose body goes to `body`; with a `download`, the reply
  // heads go to it (and it passes them on).
  static void queueStreamedGet(VOKFile& owner, BodyChunkCallback body, CompletionCallback done,
                               ProgressCallback progress, ReplyHeadCallback head,
                               const std::shared_ptr<vok::files::FileDownload>& download);

  vok::LockedBy<Own> own;
};

template <class Change>
decltype(auto) VOKFile::updateFile(Change&& change) const {
  vok::MutexLock lock(mutex_);
  return change(lockedFields(), impl_->own.get(mutex_));
}
