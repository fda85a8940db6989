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
// A resumable download keeps a named partial file instead (openPartial):
// ".NAME.vokpart" beside the target, which stays when the object is
// destroyed uncommitted, so that a later download goes on from its bytes.
//
// Threads. One thread at a time per object (writeAt and syncData may come
// from several threads at once); separate objects are
// independent. Errors are those of FileSystem.h (VOK_FILE_ERROR_DOMAIN, code
// the errno value, ERROR_MESSAGE and "Path" the target); `error` is cleared
// on entry and filled exactly on failure. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/files/FileCalls.h"
#include "vok/VOKTypes.h"

namespace vok::platform {

// Which file (or folder) a name reaches, whatever path spelled it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

class DownloadFile {
 public:
  // A new, empty file for a download to `target`. Fails (nullptr) when the
  // target is a directory (EISDIR), a device, FIFO or socket (EINVAL), or
  // its folder cannot take a new file. `calls` must outlive the object.
  static std::unique_ptr<DownloadFile> create(const std::string& target, VOKErrorPtr& error,
                                              FileCalls& calls);
  // The kept partial file of a resumable download to `target`, opened as it
  // is, or made empty (0600) when there is none. The same checks as
  // create(); besides, a partial file is used only when it is a regular
  // file with no other name, owned by this user and not writable by others
  // (set to 0600 then): anything else is left alone and the open fails
  // (EPERM, the message naming it).
  static std::unique_ptr<DownloadFile> openPartial(const std::string& target, VOKErrorPtr& error,
                                                   FileCalls& calls);
  // Where openPartial keeps the partial file of `target`.
  static std::string partialPathOf(const std::string& target);
  // Unless committed, removes the file (a partial file stays); the target is
  // untouched.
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
  // The file's size now, or nullopt (and `error`) when it cannot be examined.
  std::optional<std::uint64_t> size(VOKErrorPtr& error) const;
  // Cuts or extends the file to `length` bytes (new bytes read as zeros).
  bool resize(std::uint64_t length, VOKErrorPtr& error);
  // Makes the bytes written so far durable (fdatasync).
  bool syncData(VOKErrorPtr& error);
  // Reads exactly `length` bytes at `offset` (a file that ends sooner is an
  // error).
  bool readAt(std::uint64_t offset, std::uint8_t* bytes, std::size_t length,
              VOKErrorPtr& error) const;
  // The folder the file is made in, as opened.
  std::optional<FileIdentity> folderIdentity(VOKErrorPtr& error) const;
  // Bytes appended since creation or the last restart.
  std::uint64_t appended() const { return appended_; }

  // Makes the file the target: an existing regular target's permission bits
  // are kept (a new target from a partial file gets 0666 less the umask), the file is flushed
  // (fsync) and renamed over the target, then the folder is flushed. After a failure the target is
  // unchanged, except when only the folder's flush failed: the content is then in place but may not
  // survive a power loss.
  bool commit(VOKErrorPtr& error);

  // Removes a partial file that holds nothing worth keeping.
  void discard();

  // Whether the file has no name until commit (O_TMPFILE).
  bool isUnnamed() const { return unnamed_; }
  // Whether it is the kept partial file of a resumable download.
  bool isPartial() const { return partial_; }
  const std::string& target() const { return target_; }
  // The target's last component.
  const std::string& name() const { return name_; }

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
    bool partial = false;
  };
  // What create() and openPartial() check before they open a file: the
  // target's name, folder and permission bits to keep. nullopt (and
  // `error`) when the target cannot be written.
  static std::optional<Opened> examine(const std::string& target, VOKErrorPtr& error);
  DownloadFile(FileCalls& calls, Opened opened);

  FileCalls& calls_;
  const std::string target_;
  const std::string name_;  // the target's last component
  const int folder_;        // the target's folder, open
  int fd_;
  const bool unnamed_;
  std::string temporary_;  // its name in the folder, once it has one
  const int keepMode_;     // the existing target's permission bits, or -1
  const bool partial_;     // kept when not committed
  std::uint64_t appended_ = 0;
  bool committed_ = false;
};

}  // namespace vok::platform
