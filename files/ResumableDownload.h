// A download of a whole object into a file that a later run continues: the
// object comes in ranges of kDownloadRangeSize (several at once, each on its
// own connection; one at a time, each gap between kept ranges is one GET)
// into a named partial file beside the target, sized to the object's
// length; each range is recorded in the progress store (DownloadRecord),
// with a checksum of its bytes, as soon as they are durable there. A later
// run of the same object (bucket, key, ETag, length) to the same file
// (however spelled) reads the kept ranges back and checks them, then
// fetches the others, each with "If-Match: ETAG"; a refused If-Match, a
// range of another ETag or total, a record of another object, or a partial
// file that is gone or has another size, drops the record and the partial
// file and starts afresh, once. Every reply is held to the range asked for.
// At the end the file's MD5, taken on a thread of its own as the file fills,
// must equal the object's when its ETag is one (and its MD5 metadata when it
// has that); a mismatch starts afresh once, then fails with the target
// unchanged. Then the partial file is flushed and renamed over the target
// and the record removed; after a failure or a cancel both stay and the
// target is as it was.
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
#include <memory>
#include <string>

#include "files/TransferCancel.h"
#include "platform/system/Env.h"
#include "vok/VOKRange.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::files {

struct ResumableDownloadSettings {
  std::string target{};
  int ranges = 1;
  // The bucket and key of the object: they name the record with the target.
  std::string bucket{};
  std::string key{};
  // The header of the object's MD5 metadata ("x-vok-meta-md5" or its S3-style
  // name), in hex, checked at the end with the ETag.
  std::string metaMd5Header{};
  // Whether the whole file's MD5 is checked at the end (the kept ranges'
  // checksums are checked always).
  bool verify = true;
  // The signed GET of one range of the object (of all of it for nullptr).
  std::function<VOKURLRequest(const VOKRange*)> request{};
  ProgressCallback progress{};
  // Once, when the run goes on from kept ranges that the service confirmed:
  // the bytes already in the partial file and the object's length. Before
  // the progress that counts them.
  std::function<void(std::uint64_t kept, std::uint64_t length)> resumed{};
  // Each reply head of a range, before its body.
  ReplyHeadCallback head{};
  // Marked during the transfers (from any thread): every range stops at its
  // next piece, and no callback starts once it is; nullptr for none.
  std::shared_ptr<TransferCancel> cancel{};
  // The file calls behind the partial file and the store of the record (the
  // client's environment); nullptr for the standard one.
  std::shared_ptr<vok::platform::Env> env{};
};

// nullptr once the target holds the whole object, else the first failure;
// when ranges are kept for a later run its details say so under "Resume".
VOKErrorPtr runResumableDownload(const ResumableDownloadSettings& settings);

}  // namespace vok::files
