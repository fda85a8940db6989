#include "platform/store/RecordLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/store/StoreFolder.h"
#include "vok/VOKConstants.h"

namespace vok::platform {
namespace {

// Offsets up to 2^62: two names sharing a byte is as likely as a hash
// collision.
off_t offsetOf(const std::string& name) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // Dropping two bits leaves at most 2^62 - 1, so a 64-bit off_t never turns negative and offset
  // plus length cannot overflow.
  return static_cast<off_t>(hash >> 2);
}

VOKErrorPtr lockFileError(int failure, const std::string& message, const std::string& path) {
  return std::make_shared<VOKError>(VOK_FILE_ERROR_DOMAIN, failure,
                                    VOKStringMap{{ERROR_MESSAGE, message}, {"Path", path}});
}

}  // namespace

std::unique_ptr<RecordLock> RecordLock::tryLock(const KeyValues& store, const std::string& name,
                                                bool& busy, VOKErrorPtr& error) {
  busy = false;
  error.reset();
  error = checkStoreFolder(store.path());
  if (error) return nullptr;
  const std::string path = store.path() + ".locks";
  // A link in its place would have the lock file made, or opened, wherever
  // it points.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int failure = errno;
    error = lockFileError(
        failure,
        failure == ELOOP
            ? "the lock file " + path + " is a symbolic link: remove it"
            : "cannot open the lock file " + path + ": " + std::generic_category().message(failure),
        path);
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      info.st_uid != ::geteuid()) {
    ::close(fd);
    error = lockFileError(EPERM,
                          "the lock file " + path +
                              " is not a file of this user's alone (another user's, a hard "
                              "link or no plain file): remove it",
                          path);
    return nullptr;
  }
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = offsetOf(name);
  range.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    const int failure = errno;
    ::close(fd);
    if (failure == EAGAIN || failure == EACCES) {
      busy = true;
      return nullptr;
    }
    error = std::make_shared<VOKError>(
        VOK_FILE_ERROR_DOMAIN, failure,
        VOKStringMap{{ERROR_MESSAGE, "cannot lock in the lock file " + path + ": " +
                                         std::generic_category().message(failure)},
                     {"Path", path}});
    return nullptr;
  }
  return std::unique_ptr<RecordLock>(new RecordLock(fd));
}

RecordLock::~RecordLock() { ::close(fd_); }

}  // namespace vok::platform
