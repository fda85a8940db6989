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
  explicit Impl(vok::Locked<Fields>& base) : fields(base) {}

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

  // Runs `change` with the base fields and the handle's own under the
  // handle's lock, as locked().with() does for the base fields alone.
  template <class Change>
  decltype(auto) update(Change&& change) {
    return fields.with(own, std::forward<Change>(change));
  }

  vok::Locked<Fields>& fields;
  vok::LockedBy<Own> own;
};
