#include "platform/files/DownloadFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>

#include "platform/files/FileSystem.h"
#include "platform/files/TemporaryName.h"

namespace vok::platform {

namespace {

// Closes the folder a file was opened in at the end of its scope.
struct FolderGuard {
  explicit FolderGuard(int folder) : fd(folder) {}
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  ~FolderGuard() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

int syncFolder(FileCalls& calls, int folder) {
  const int failure = calls.sync(folder);
  // Some file systems cannot flush a folder; there is nothing more to do.
  return failure == EINVAL || failure == EROFS ? 0 : failure;
}

// An unnamed file can be given a name only through /proc (linkat with
// AT_EMPTY_PATH needs a privilege).
bool canNameUnnamedFiles() {
  // Tested once per process and remembered.
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// The process's umask, read without changing it (umask(2) cannot read it
// alone, and setting it races other threads); 022 where the kernel does not
// say.
int processUmask() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 022;
  char line[256];
  int mask = 022;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned int value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<int>(value & 0777);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

}  // namespace

DownloadFile::DownloadFile(FileCalls& calls, Opened opened)
    : calls_(calls),
      target_(std::move(opened.target)),
      name_(std::move(opened.name)),
      folder_(opened.folder),
      fd_(opened.fd),
      unnamed_(opened.unnamed),
      temporary_(std::move(opened.temporary)),
      keepMode_(opened.keepMode),
      partial_(opened.partial) {}

// Splits and checks the target, then opens its folder; on success the caller owns that descriptor.
// "/a/b.txt" gives folder "/a" and name "b.txt", "/b.txt" gives "/", and a bare "b.txt" gives ".".
std::optional<DownloadFile::Opened> DownloadFile::examine(const std::string& target,
                                                          VOKErrorPtr& error) {
  const std::string what = "cannot write " + target;
  const std::size_t slash = target.rfind('/');
  const std::string folderPath =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  // A path ending in a slash has no file name and is reported as a directory; an empty path is
  // reported as not found.
  if (name.empty() || name == "." || name == "..") {
    error = fileError(target.empty() ? ENOENT : EISDIR, what, target);
    return std::nullopt;
  }
  struct stat existing {};
  // lstat looks at a link itself, not at what it points to. A link therefore passes the checks
  // below, and commit replaces the link, not its destination.
  const bool exists = ::lstat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    error = fileError(EISDIR, what, target);
    return std::nullopt;
  }
  // A device or a FIFO would be replaced by a plain file, not written to.
  if (exists && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
    error = fileError(EINVAL, what, target, "not a regular file");
    return std::nullopt;
  }
  // The permission bits of a regular file about to be replaced, such as 0644 out of 0100644. -1
  // stands for a new file or a link, and commit then leaves the mode alone.
  const int keepMode =
      exists && S_ISREG(existing.st_mode) ? static_cast<int>(existing.st_mode & 07777) : -1;
  const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    error = fileError(errno, what, target);
    return std::nullopt;
  }
  Opened opened;
  opened.target = target;
  opened.name = std::move(name);
  opened.folder = folder;
  opened.keepMode = keepMode;
  return opened;
}

std::unique_ptr<DownloadFile> DownloadFile::create(const std::string& target, VOKErrorPtr& error,
                                                   FileCalls& calls) {
  error.reset();
  try {
    auto opened = examine(target, error);
    if (!opened) return nullptr;
    FolderGuard guard{opened->folder};
    const int folder = opened->folder;
    const std::string& name = opened->name;
    const std::size_t slash = target.rfind('/');
    const std::string folderPath =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));

    // 0666 lets the umask decide, as for any new file.
    int fd = -1;
    if (canNameUnnamedFiles()) {
      fd = calls.openUnnamed(folder);
    }
    const bool unnamed = fd >= 0;
    std::string temporary;
    if (!unnamed) {
      // Temporaries left by killed downloads go before a new one is made.
      removeAbandoned(folder, name);
      const std::string stem = temporaryStem(name);
      for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = stem + randomSuffix() + ".tmp";
        fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                      0666);
        if (fd < 0) {
          if (errno != EEXIST && errno != EINTR) break;
          continue;
        }
        // Locked from the start; one that a cleaner removed between the
        // create and the lock is given up for a new one.
        struct stat opened {};
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &opened) != 0 || opened.st_nlink == 0) {
          ::close(fd);
          fd = -1;
        }
      }
    }
    if (fd < 0) {
      error = fileError(
          errno, "cannot write " + target + ": cannot create a temporary file in " + folderPath,
          target);
      return nullptr;
    }
    // Named once committed: held locked so that no cleaner takes it for
    // abandoned between the naming and the rename.
    if (unnamed) ::flock(fd, LOCK_EX);
    guard.fd = -1;
    opened->fd = fd;
    opened->unnamed = unnamed;
    opened->temporary = std::move(temporary);
    return std::unique_ptr<DownloadFile>(new DownloadFile(calls, std::move(*opened)));
  } catch (const std::bad_alloc&) {
    error = fileError(ENOMEM, "cannot write " + target, target);
    return nullptr;
  }
}

// The name depends on the target alone, so a later run finds the same file: "/d/a.bin" gives
// "/d/.a.bin.vokpart". Changing the scheme would orphan partial files already on disk.
std::string DownloadFile::partialPathOf(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string partial = "." + name.substr(0, kTemporaryStemMax);
  // The hash covers the whole name, not just the part cut off. The result has at most 1 + 200 + 17
  // + 8 = 226 characters, within the usual limit of 255.
  if (name.size() > kTemporaryStemMax) {
    // Two long names that share their first characters keep apart.
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name) {
      hash ^= c;
      hash *= 1099511628211ull;
    }
    char text[kHexDigits + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    partial += std::string(".") + text;
  }
  return folder + partial + ".vokpart";
}

std::unique_ptr<DownloadFile> DownloadFile::openPartial(const std::string& target,
                                                        VOKErrorPtr& error, FileCalls& calls) {
  error.reset();
  try {
    auto opened = examine(target, error);
    if (!opened) return nullptr;
    FolderGuard guard{opened->folder};
    const std::string path = partialPathOf(target);
    const std::string name = path.substr(path.rfind('/') + 1);
    // Never through a link, and only a file this user made for itself: in a
    // shared folder another user's file, or a hard link to some other file,
    // would otherwise be written and then become the target.
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = ::openat(opened->folder, name.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      fd = ::openat(opened->folder, name.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    }
    if (fd < 0) {
      error = fileError(errno, "cannot write " + target + ": cannot open " + path, target);
      return nullptr;
    }
    struct stat found {};
    std::string refusal;
    if (::fstat(fd, &found) != 0) {
      refusal = "cannot examine it";
    } else if (!S_ISREG(found.st_mode)) {
      refusal = "not a regular file";
    } else if (found.st_nlink != 1) {
      refusal = "it has other names (hard links)";
    } else if (found.st_uid != ::geteuid()) {
      refusal = "another user owns it";
    } else if ((found.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      refusal = "other users may write it";
    } else if ((found.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
      refusal = "cannot make it private";
    }
    if (!refusal.empty()) {
      ::close(fd);
      error = fileError(EPERM,
                        "cannot write " + target + ": the partial file " + path +
                            " is not one this download made",
                        target, refusal + "; it is left alone");
      return nullptr;
    }
    ::fcntl(fd, F_SETFL, O_RDWR);
    guard.fd = -1;
    opened->fd = fd;
    opened->temporary = name;
    opened->partial = true;
    return std::unique_ptr<DownloadFile>(new DownloadFile(calls, std::move(*opened)));
  } catch (const std::bad_alloc&) {
    error = fileError(ENOMEM, "cannot write " + target, target);
    return nullptr;
  }
}

std::optional<FileIdentity> DownloadFile::folderIdentity(VOKErrorPtr& error) const {
  error.reset();
  struct stat found {};
  if (::fstat(folder_, &found) == 0) {
    return FileIdentity{static_cast<std::uint64_t>(found.st_dev),
                        static_cast<std::uint64_t>(found.st_ino)};
  }
  try {
    error = fileError(errno, "cannot examine the folder of " + target_, target_);
  } catch (const std::bad_alloc&) {
  }
  return std::nullopt;
}

bool DownloadFile::readAt(std::uint64_t offset, std::uint8_t* bytes, std::size_t length,
                          VOKErrorPtr& error) const {
  error.reset();
  while (length > 0) {
    const ssize_t n =
        fd_ < 0 ? -1 : ::pread(fd_, bytes, std::min(length, kWriteMax), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      try {
        error = n == 0 ? fileError(EIO, "cannot read " + target_, target_, "the file ended short")
                       : fileError(fd_ < 0 ? EBADF : errno, "cannot read " + target_, target_);
      } catch (const std::bad_alloc&) {
      }
      return false;
    }
    bytes += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

DownloadFile::~DownloadFile() {
  if (fd_ >= 0) ::close(fd_);
  // An unnamed file needs no removal, as it vanishes when closed. If commit had named it but could
  // not rename it, temporary_ is set and the name is removed here.
  if (!committed_ && !partial_ && !temporary_.empty()) ::unlinkat(folder_, temporary_.c_str(), 0);
  ::close(folder_);
}

// The offset advances only after a full success, so a repeated append overwrites whatever a failed
// one left behind.
bool DownloadFile::append(const std::uint8_t* bytes, std::size_t length, VOKErrorPtr& error) {
  if (!writeAt(appended_, bytes, length, error)) return false;
  appended_ += length;
  return true;
}

// Writes at a given offset without moving appended_. A length of 0 succeeds without looking at the
// descriptor, even after a commit.
bool DownloadFile::writeAt(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                           VOKErrorPtr& error) {
  error.reset();
  if (length == 0) return true;
  const int failure = fd_ < 0 ? EBADF : calls_.writeAt(fd_, bytes, length, offset);
  if (failure == 0) return true;
  // Building the error can itself run out of memory. The result is then false with a null error,
  // so callers must go by the return value.
  try {
    error = fileError(failure, "cannot write " + target_, target_);
  } catch (const std::bad_alloc&) {
  }
  return false;
}

std::optional<std::uint64_t> DownloadFile::size(VOKErrorPtr& error) const {
  error.reset();
  struct stat found {};
  if (fd_ >= 0 && ::fstat(fd_, &found) == 0) return static_cast<std::uint64_t>(found.st_size);
  try {
    error = fileError(fd_ < 0 ? EBADF : errno, "cannot examine " + target_, target_);
  } catch (const std::bad_alloc&) {
  }
  return std::nullopt;
}

// Shrinking cuts bytes off, and growing adds zeros. The append position does not follow.
bool DownloadFile::resize(std::uint64_t length, VOKErrorPtr& error) {
  error.reset();
  if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(length)) == 0) return true;
  try {
    error = fileError(fd_ < 0 ? EBADF : errno, "cannot write " + target_, target_);
  } catch (const std::bad_alloc&) {
  }
  return false;
}

bool DownloadFile::syncData(VOKErrorPtr& error) {
  error.reset();
  const int failure = fd_ < 0 ? EBADF : calls_.syncData(fd_);
  if (failure == 0) return true;
  try {
    error = fileError(failure, "cannot write " + target_, target_);
  } catch (const std::bad_alloc&) {
  }
  return false;
}

// Differs from resize(0) in that the next append starts at offset 0 again; the position is reset
// even if truncating fails.
bool DownloadFile::restart(VOKErrorPtr& error) {
  error.reset();
  appended_ = 0;
  if (fd_ >= 0 && ::ftruncate(fd_, 0) == 0) return true;
  try {
    error = fileError(fd_ < 0 ? EBADF : errno, "cannot write " + target_, target_);
  } catch (const std::bad_alloc&) {
  }
  return false;
}

// Removes the partial file's name only; the descriptor stays open. Clearing temporary_ makes a
// second call do nothing and keeps this object from unlinking a file created later under that
// name.
void DownloadFile::discard() {
  if (!partial_ || committed_ || temporary_.empty()) return;
  ::unlinkat(folder_, temporary_.c_str(), 0);
  temporary_.clear();
}

bool DownloadFile::commit(VOKErrorPtr& error) {
  error.reset();
  try {
    const std::string what = "cannot write " + target_;
    if (fd_ < 0 || committed_) {
      error = fileError(EBADF, what, target_);
      return false;
    }
    int failure = 0;
    // A partial file is private while it fills; the new target gets what
    // any new file would.
    const int mode = keepMode_ >= 0 ? keepMode_ : (partial_ ? 0666 & ~processUmask() : -1);
    if (mode >= 0 && ::fchmod(fd_, static_cast<mode_t>(mode)) != 0) failure = errno;
    if (failure == 0) failure = calls_.sync(fd_);
    if (failure != 0) {
      error = fileError(failure, what, target_);
      return false;
    }
    if (unnamed_) {
      // A name of its own first: rename is the one step that replaces the
      // target whole.
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      const std::string stem = temporaryStem(name_);
      for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = stem + randomSuffix() + ".tmp";
        if (::linkat(AT_FDCWD, self.c_str(), folder_, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          temporary_ = std::move(candidate);
          break;
        }
        if (errno != EEXIST) break;
      }
      if (temporary_.empty()) {
        error = fileError(errno, what + ": cannot name the downloaded file", target_);
        return false;
      }
    }
    if ((failure = calls_.rename(folder_, temporary_.c_str(), name_.c_str())) != 0) {
      error = fileError(failure, what, target_);
      return false;
    }
    committed_ = true;
    ::close(fd_);
    fd_ = -1;
    // The rename is durable only once the folder is.
    if ((failure = syncFolder(calls_, folder_)) != 0) {
      error = fileError(failure, what + ": cannot flush its folder", target_);
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    error = fileError(ENOMEM, "cannot write " + target_, target_);
    return false;
  }
}

}  // namespace vok::platform
