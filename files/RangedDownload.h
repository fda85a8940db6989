// A download of a whole object into a file in ranges fetched at once, each on
// its own connection (a blocking send per thread), each written at its offset
// into the one temporary file of a DownloadFile. The first range's reply
// head gives the object's size and ETag, and the other ranges start then,
// while its body still comes (RangesPlan); every other range must carry the same
// ETag and exactly the bytes asked for, else the download fails and the
// target stays as it was.
//
// Threads: run() blocks its caller and uses up to `ranges` - 1 more threads;
// `progress` is called from any of them, one call at a time, never going
// down.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "files/TransferCancel.h"
#include "platform/system/Env.h"
#include "vok/VOKFile.h"
#include "vok/VOKRange.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::files {

// Each range but the last is this long.
inline constexpr std::uint64_t kDownloadRangeSize = VOKFile::kDownloadRangeSize;

struct RangedDownloadSettings {
  std::string target;
  int ranges = 1;
  // The signed GET of one range of the object (of all of it for nullptr).
  std::function<VOKURLRequest(const VOKRange*)> request;
  ProgressCallback progress;
  ReplyHeadCallback head;
  // Marked during the transfers (from any thread): every range stops at its
  // next piece, and no callback starts once it is; nullptr for none.
  std::shared_ptr<TransferCancel> cancel;
  // The file calls behind the file (the client's environment); nullptr for
  // the standard one.
  std::shared_ptr<vok::platform::Env> env;
};

// nullptr once the target holds the whole object, else the first failure.
VOKErrorPtr runRangedDownload(const RangedDownloadSettings& settings);

}  // namespace vok::files
