/*
 * Reads the second number of /proc/self/statm, a page count, and multiplies it by the page size.
 * On failure bytes keeps its old value, and on success errorNumber does.
 */
#include "platform/system/ProcessMemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vok::platform {

// Two out-parameters of distinct meaning.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
bool residentMemory(std::uint64_t& bytes, int& errorNumber) {
  // statm: "size resident shared text lib data dt", counted in pages.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errorNumber = errno;
    return false;
  }
  char text[128];
  ssize_t length;
  do {
    length = ::read(fd, text, sizeof text - 1);
  } while (length < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int readError = errno;
  ::close(fd);
  if (length < 0) {
    errorNumber = readError;
    return false;
  }
  text[length] = '\0';
  char* end = nullptr;
  // Skips the first field; only the position after it is used.
  static_cast<void>(std::strtoull(text, &end, 10));
  char* residentEnd = nullptr;
  const unsigned long long pages = std::strtoull(end, &residentEnd, 10);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // strtoull leaves residentEnd at its starting point when it finds no number, which catches empty
  // or one-field text.
  if (residentEnd == end || pageSize <= 0) {
    errorNumber = EPROTO;
    return false;
  }
  bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  return true;
}

}  // namespace vok::platform
