// The system calls behind a file written in place of another: the part of
// the client's environment (Env) that tests wrap to see their order or to
// make one of them fail (a full disk, a failed flush).
//
// Each returns 0 or the errno value; none throws. Any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vok::platform {

// The most bytes one read or write call is given: Linux moves at most about
// 2 GiB per call.
inline constexpr std::size_t kWriteMax = std::size_t{1} << 30;

class FileCalls {
 public:
  virtual ~FileCalls() = default;

  // A new unnamed file in the folder open as `folder` (O_TMPFILE, 0666 less
  // the umask): its descriptor, or -1 with errno set when the folder's file
  // system cannot make one.
  virtual int openUnnamed(int folder);
  // pwrite(2) of all `length` bytes at `offset` (short writes and EINTR
  // are retried).
  virtual int writeAt(int fd, const std::uint8_t* bytes, std::size_t length, std::uint64_t offset);
  // fsync(2).
  virtual int sync(int fd);
  // fdatasync(2): the bytes written, without the times.
  virtual int syncData(int fd);
  // renameat(2) within the folder open as `folder`.
  virtual int rename(int folder, const char* from, const char* to);

  // The calls as the system makes them.
  static FileCalls& system();
};

}  // namespace vok::platform
