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
class TransferCancel;
}  // namespace vok::files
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
    // The cancel of the latest queued download in ranges, while it runs.
    std::weak_ptr<vok::files::TransferCancel> download;
  };

  // The download in ranges when more than one is set and no range is
  // selected; false when the plain GET is to be used (`error` untouched).
  static bool downloadInRanges(const VOKFile& file, const State& state, const std::string& target,
                               int ranges, ProgressCallback progress, ReplyHeadCallback head,
                               VOKErrorPtr& error,
                               const std::shared_ptr<vok::files::TransferCancel>& cancel = nullptr);
  // The resumable download of the object.
  static VOKErrorPtr resumableDownload(const VOKFile& file, const State& state,
                                       const std::string& target, int ranges,
                                       ProgressCallback progress, ResumeCallback resumed,
                                       ReplyHeadCallback head,
                                       const std::shared_ptr<vok::files::TransferCancel>& cancel);
  // A cancel for a queued download in ranges: marked by the handle's
  // cancel() (through a connection that is never started, which stands in
  // the handle's connection field as the download's), set before the call
  // is queued so that a cancel right after it counts.
  static std::shared_ptr<vok::files::TransferCancel> queuedCancel(VOKFile& file);
  // The outcome of a queued download in ranges, unless it was cancelled.
  static void report(vok::files::TransferCancel& cancel, VOKErrorPtr error,
                     const CompletionCallback& done, const ProgressCallback& progress);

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
