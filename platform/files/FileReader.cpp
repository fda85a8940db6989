/*
 * Opens one regular file and copies ranges of it out through pread, keeping no position between
 * calls. open() checks the descriptor and hands it to a FileReader, which closes it when
 * destroyed. The reading methods go through readFully, so a short result means the end of the file
 * was met, not an interruption. They differ in who provides the memory and how its size is chosen.
 */
#include "platform/files/FileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace vok::platform {
namespace {

// What readAll asks for past the size the file had: most files have not grown.
constexpr std::size_t kProbe = std::size_t{64} << 10;

// Reads until `length` bytes are in or the file ends. Returns errno or 0.
int readFully(int fd, std::uint8_t* into, std::size_t length, std::uint64_t offset,
              std::size_t& got) {
  got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, into + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // With 60 bytes left and 100 wanted, one pass may bring 60 and the next 0; got stays 60 and
    // the function still returns 0, so callers must look at got.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

std::unique_ptr<FileReader> FileReader::open(const std::string& path, VOKErrorPtr& error) {
  error.reset();
  const std::string what = "cannot open " + path + " for reading";
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = fileError(errno, what, path);
    return nullptr;
  }
  // Examines the descriptor rather than the path, so the file checked is the one that will be
  // read. The errno is saved in code because close may change it.
  struct stat info {};
  int code = 0;
  if (::fstat(fd, &info) != 0) {
    code = errno;
  } else if (S_ISDIR(info.st_mode)) {
    code = EISDIR;
  } else if (!S_ISREG(info.st_mode)) {
    code = EINVAL;
  }
  if (code != 0) {
    ::close(fd);
    error = fileError(code, what, path, code == EINVAL ? "not a regular file" : "");
    return nullptr;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The descriptor belongs to the FileReader only once its constructor has finished; if the
  // allocation or the copy of the path throws, no destructor runs and it must be closed here.
  try {
    return std::unique_ptr<FileReader>(new FileReader(fd, path));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    error = fileError(ENOMEM, what, path);
    return nullptr;
  }
}

FileReader::~FileReader() { ::close(fd_); }

VOKBufferPtr FileReader::read(std::uint64_t offset, std::size_t length, VOKErrorPtr& error) const {
  try {
    auto buffer = VOKBuffer::make();
    return readInto(offset, length, *buffer, error) ? buffer : nullptr;
  } catch (const std::bad_alloc&) {
    error = fileError(ENOMEM, "cannot read " + path_, path_);
    return nullptr;
  }
}

bool FileReader::readInto(std::uint64_t offset, std::size_t length, VOKBuffer& into,
                          VOKErrorPtr& error) const {
  error.reset();
  try {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
      error = fileError(errno, "cannot read " + path_, path_);
      return false;
    }
    // Capping at the current size keeps a large length from allocating more than the file can
    // fill: at size 1000, offset 900 and length 4096 want 100. The offset is tested first because
    // size - offset would wrap.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::size_t wanted =
        offset >= size ? 0
                       : static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
    into.resize(wanted);
    std::size_t got = 0;
    if (const int failure = readFully(fd_, into.data(), wanted, offset, got); failure != 0) {
      into.resize(0);
      error = fileError(failure, "cannot read " + path_, path_);
      return false;
    }
    // The file may have shrunk since fstat; this drops the tail that no read filled.
    into.resize(got);
    return true;
  } catch (const std::bad_alloc&) {
    error = fileError(ENOMEM, "cannot read " + path_, path_);
    return false;
  }
}

std::int64_t FileReader::readAt(std::uint64_t offset, std::uint8_t* into, std::size_t length,
                                VOKErrorPtr& error) const {
  error.reset();
  std::size_t got = 0;
  if (const int failure = readFully(fd_, into, length, offset, got); failure != 0) {
    try {
      error = fileError(failure, "cannot read " + path_, path_);
    } catch (const std::bad_alloc&) {
    }
    return -1;
  }
  return static_cast<std::int64_t>(got);
}

VOKBufferPtr FileReader::readAll(VOKErrorPtr& error) const {
  error.reset();
  try {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
      error = fileError(errno, "cannot read " + path_, path_);
      return nullptr;
    }
    auto buffer = VOKBuffer::make();
    buffer->resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    int failure = readFully(fd_, buffer->data(), buffer->size(), 0, got);
    // Filled up: the file may have grown since fstat.
    while (failure == 0 && got == buffer->size()) {
      // The probe sits on the stack, so an unchanged file costs one more read and no larger
      // buffer. If 100 bytes became 130, the 30 are appended, got again equals the buffer's size,
      // and another round finds the end. A file that shrank never enters the loop.
      std::uint8_t probe[kProbe];
      std::size_t more = 0;
      failure = readFully(fd_, probe, sizeof probe, got, more);
      if (more == 0) break;
      buffer->append(probe, more);
      got += more;
    }
    if (failure != 0) {
      error = fileError(failure, "cannot read " + path_, path_);
      return nullptr;
    }
    buffer->resize(got);
    return buffer;
  } catch (const std::bad_alloc&) {
    error = fileError(ENOMEM, "cannot read " + path_, path_);
    return nullptr;
  }
}

std::optional<FileAttributes> FileReader::attributes() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return std::nullopt;
  try {
    return FileAttributes{static_cast<std::uint64_t>(info.st_size),
                          FileSystem::modificationDateText(info.st_mtim),
                          FileSystem::modificationDateText(info.st_ctim)};
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace vok::platform
