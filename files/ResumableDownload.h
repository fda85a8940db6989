// A download of a whole object into a file that a later run continues: the
// object comes in ranges of kDownloadRangeSize (several at once, each on its
// own connection; one at a time, each gap between kept ranges is one GET)
// into a named partial file beside the target, sized to the object's
// length; each range is recorded in the progress store (DownloadRecord) as
// soon as its bytes are durable there. A later run of the same object to
// the same target fetches only the ranges without a record, each with
// "If-Match: ETAG"; a refused If-Match, or a partial file that is gone or
// has another size, drops the record and the partial file and starts
// afresh, once. At the end the partial file is flushed and renamed over the
// target and the record removed; after a failure or a cancel both stay and
// the target is as it was.
//
// Nothing is kept where resuming gains nothing or cannot be safe: an empty
// object, one that fits one range, a reply that brings the whole object to a
// ranged GET, or an object without ETag (its ranges could not be checked
// against a later run's).
//
// Threads: run blocks its caller and uses up to `ranges` - 1 more threads;
// progress, resumed and head are called from any of them, one call at a
// time; progress never goes down.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vok/VOKRange.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::files {

struct ResumableDownloadSettings {
  std::string target;
  int ranges = 1;
  // The bucket and key of the object: they name the record with the target.
  std::string bucket;
  std::string key;
  // The signed GET of one range of the object (of all of it for nullptr).
  std::function<VOKURLRequest(const VOKRange*)> request;
  ProgressCallback progress;
  // Once, when the run goes on from kept ranges that the service confirmed:
  // the bytes already in the partial file and the object's length. Before
  // the progress that counts them.
  std::function<void(std::uint64_t kept, std::uint64_t length)> resumed;
  // Each reply head of a range, before its body.
  ReplyHeadCallback head;
  // Asked during the transfers (from any of its threads): true stops every
  // range at its next piece.
  std::function<bool()> cancelled;
};

// nullptr once the target holds the whole object, else the first failure;
// when ranges are kept for a later run its details say so under "Resume".
VOKErrorPtr runResumableDownload(const ResumableDownloadSettings& settings);

}  // namespace vok::files
