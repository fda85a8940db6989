// Local files: attributes, reading a whole file, writing one atomically.
// Reading a file piece by piece is FileReader's.
//
// Threads. Every function may be called from any thread, also at the same
// time; none keeps state between calls.
//
// Errors. A function that takes `error` clears it on entry and fills it
// exactly when it failed: domain VOK_FILE_ERROR_DOMAIN, code the errno
// value, details ERROR_MESSAGE ("cannot open /x/y for reading: No such file
// or directory") and "Path" (the path given). Nothing here throws; running
// out of memory is ENOMEM. Paths are used as given; a failure never changes
// any file but the temporary one a write made for itself.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "vok/VOKTypes.h"

namespace vok::platform {

struct FileAttributes {
  std::uint64_t size = 0;
  // The last modification time in UTC to the nanosecond, in one fixed form
  // that does not depend on the locale or the time zone:
  // "2026-12-22 18:29:55.123456789 +0000". Equal in every run for an
  // unchanged file; any write that moves st_mtim changes it.
  std::string modificationDate;
  // The last change of the file's status (st_ctim), in the same form. No
  // call can set it back: a file replaced by another with the same
  // modification time (cp -p, rsync -t) still shows a new one.
  std::string statusChangeDate;
};

class FileSystem {
 public:
  FileSystem() = delete;

  // Follows symbolic links. Nothing when the path cannot be examined. The
  // size is st_size (meaningful for regular files).
  static std::optional<FileAttributes> attributesOfItemAtPath(const std::string& path);

  // The whole content of the regular file at `path`, read until its end as
  // the reads find it (a file that grows or shrinks meanwhile gives the bytes
  // that were read). A directory, a missing file or anything that is not a
  // regular file is an error. nullptr on error.
  static VOKBufferPtr readWholeFile(const std::string& path, VOKErrorPtr& error);

  // Replaces the file at `path` with `data` so that the path holds either the
  // old content or all of the new one, even after a crash: a new file in the
  // same folder (see DownloadFile), written in full, flushed, renamed over
  // `path`, then the folder flushed. An existing file keeps its
  // permission bits; a new one gets 0666 less the umask. A symbolic link at
  // `path` is replaced, not followed; a device, FIFO or socket there is an
  // error (EINVAL), as is a directory (EISDIR). On failure the temporary file is
  // removed and `path` is unchanged, except when only the final flush of
  // the folder failed: the new content is then in place, but may not survive
  // a power loss.
  static bool writeAtomically(const VOKBuffer& data, const std::string& path, VOKErrorPtr& error);

  // The text of FileAttributes::modificationDate for a time.
  static std::string modificationDateText(const timespec& time);
};

// An error of VOK_FILE_ERROR_DOMAIN: "<what>: <reason>", the reason being
// strerror(code) unless given.
VOKErrorPtr fileError(int code, const std::string& what, const std::string& path,
                      const std::string& reason = {});

}  // namespace vok::platform
