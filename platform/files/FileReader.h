// Reads ranges of one open file, copying them into buffers. The file is
// never mapped: a mapped file that another process truncates would kill the
// reader with SIGBUS.
//
// Threads. read(), readAll() and attributes() may be called from any thread, also at
// the same time on one reader (pread keeps no shared position); the reader
// must outlive those calls. Destroying it closes the file.
//
// Errors are those of FileSystem.h: domain VOK_FILE_ERROR_DOMAIN, code the
// errno value, details ERROR_MESSAGE and "Path"; `error` is cleared on entry
// and filled exactly on failure. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/files/FileSystem.h"
#include "vok/VOKTypes.h"

namespace vok::platform {

class FileReader {
 public:
  // The regular file at `path`, open for reading; nullptr when it cannot be
  // opened or is not a regular file (a directory is EISDIR).
  static std::unique_ptr<FileReader> open(const std::string& path, VOKErrorPtr& error);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // At most `length` bytes from `offset`: fewer at the end of the file, an
  // empty buffer at or past it. nullptr on error.
  VOKBufferPtr read(std::uint64_t offset, std::size_t length, VOKErrorPtr& error) const;
  // The same into `into`, whose size becomes the number of bytes read; a
  // buffer used again for each block keeps its pages (no fresh memory to
  // fault in for every block). False on error.
  bool readInto(std::uint64_t offset, std::size_t length, VOKBuffer& into,
                VOKErrorPtr& error) const;
  // The same into `into`, which has room for `length` bytes: the number read
  // (fewer only at the end of the file), or -1 on error.
  std::int64_t readAt(std::uint64_t offset, std::uint8_t* into, std::size_t length,
                      VOKErrorPtr& error) const;
  // Everything from the start to the end as the reads find it, also when the
  // file grew or shrank since it was opened. nullptr on error.
  VOKBufferPtr readAll(VOKErrorPtr& error) const;

  // Attributes of the open file (which may since have been renamed or
  // replaced at its path); nothing when it cannot be examined. Comparing
  // them with those taken before shows whether the file changed meanwhile.
  std::optional<FileAttributes> attributes() const;

  const std::string& path() const { return path_; }

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  const int fd_;
  const std::string path_;
};

}  // namespace vok::platform
