/*
 * Turns a name into one byte offset in the lock file and asks the kernel for a write lock on that
 * byte. tryLock opens a descriptor of its own for each attempt, because locks of this kind
 * conflict between open file descriptions, not within one. On success the descriptor passes to the
 * returned object, whose destructor closes it and so ends the lock.
 */
#include "platform/store/RecordLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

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

}  // namespace

std::unique_ptr<RecordLock> RecordLock::tryLock(const KeyValues& store, const std::string& name,
                                                bool& busy, VOKErrorPtr& error) {
  busy = false;
  error.reset();
  const std::string path = store.path() + ".locks";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int failure = errno;
    error = std::make_shared<VOKError>(
        VOK_FILE_ERROR_DOMAIN, failure,
        VOKStringMap{{ERROR_MESSAGE, "cannot open the lock file " + path + ": " +
                                         std::generic_category().message(failure)},
                     {"Path", path}});
    return nullptr;
  }
  // Zeroed because F_OFD_SETLK fails with EINVAL unless l_pid is 0.
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = offsetOf(name);
  range.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    // Saved first, since close may overwrite errno.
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
