#include "platform/files/FileCalls.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace vok::platform {

int FileCalls::openUnnamed(int folder) {
  return ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

int FileCalls::writeAt(int fd, const std::uint8_t* bytes, std::size_t length,
                       std::uint64_t offset) {
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, bytes, std::min(length, kWriteMax), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int FileCalls::sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int FileCalls::syncData(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int FileCalls::rename(int folder, const char* from, const char* to) {
  return ::renameat(folder, from, folder, to) == 0 ? 0 : errno;
}

FileCalls& FileCalls::system() {
  static FileCalls calls;
  return calls;
}

}  // namespace vok::platform
