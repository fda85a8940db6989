// The file a download is written into until it is complete: made in the
// target's folder, written as the body arrives, and put in place of the
// target only once whole and flushed, so the target holds either its old
// content or all of the new one, even after a crash.
//
// Where the folder's file system allows it the file has no name until the
// end (O_TMPFILE): a process killed mid-download leaves nothing behind.
// Elsewhere it is a hidden ".NAME.HEX.tmp" beside the target, locked by its
// writer (flock, released when the writer dies); making a download file for
// a target removes such temporaries of that target that no live writer holds.
//
// Threads. One thread at a time per object; separate objects are
// independent. Errors are those of FileSystem.h (VOK_FILE_ERROR_DOMAIN, code
// the errno value, ERROR_MESSAGE and "Path" the target); `error` is cleared
// on entry and filled exactly on failure. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/files/FileCalls.h"
#include "vok/VOKTypes.h"

namespace vok::platform {

class DownloadFile {
 public:
  // A new, empty file for a download to `target`. Fails (nullptr) when the
  // target is a directory (EISDIR), a device, FIFO or socket (EINVAL), or
  // its folder cannot take a new file. `calls` must outlive the object.
  static std::unique_ptr<DownloadFile> create(const std::string& target, VOKErrorPtr& error,
                                              FileCalls& calls = FileCalls::system());
  // Unless committed, removes the file; the target is untouched.
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Writes after what was appended so far.
  bool append(const std::uint8_t* bytes, std::size_t length, VOKErrorPtr& error);
  // Writes at `offset`, wherever appends stand (ranges written out of order).
  bool writeAt(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
               VOKErrorPtr& error);
  // Empty again, for a send that starts over.
  bool restart(VOKErrorPtr& error);
  // Bytes appended since creation or the last restart.
  std::uint64_t appended() const { return appended_; }

  // Makes the file the target: an existing regular target's permission bits
  // are kept, the file is flushed (fsync) and renamed over the target, then
  // the folder is flushed. After a failure the target is unchanged, except
  // when only the folder's flush failed: the content is then in place but
  // may not survive a power loss.
  bool commit(VOKErrorPtr& error);

  // Whether the file has no name until commit (O_TMPFILE).
  bool isUnnamed() const { return unnamed_; }
  const std::string& target() const { return target_; }

 private:
  // What create() opened and found.
  struct Opened {
    std::string target;
    std::string name;
    int folder = -1;
    int fd = -1;
    bool unnamed = false;
    std::string temporary;
    int keepMode = -1;
  };
  DownloadFile(FileCalls& calls, Opened opened);

  FileCalls& calls_;
  const std::string target_;
  const std::string name_;  // the target's last component
  const int folder_;        // the target's folder, open
  int fd_;
  const bool unnamed_;
  std::string temporary_;  // its name in the folder, once it has one
  const int keepMode_;     // the existing target's permission bits, or -1
  std::uint64_t appended_ = 0;
  bool committed_ = false;
};

}  // namespace vok::platform
