#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "emulator/ByteBuffer.h"
#include "emulator/ObjectStore.h"

namespace vok::emulator {

// Bytes kept in memory, and their charge to the memory budget.
class MemoryBody final : public ObjectBody {
 public:
  explicit MemoryBody(ByteBuffer bytes, BudgetCharge charge = {})
      : bytes_(std::move(bytes)), charge_(std::move(charge)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::string_view read(std::uint64_t offset, std::size_t max) override;

 private:
  ByteBuffer bytes_;
  BudgetCharge charge_;
};

// Bodies kept in memory, read as one: a completed multipart upload shares
// its parts instead of copying them into a new buffer, whose fresh pages
// would cost the kernel more to hand out than the copy itself. A read ends
// at the end of the part it starts in.
class PartsBody final : public ObjectBody {
 public:
  explicit PartsBody(std::vector<std::shared_ptr<ObjectBody>> parts);
  std::uint64_t size() const override { return size_; }
  std::string_view read(std::uint64_t offset, std::size_t max) override;

 private:
  std::vector<std::shared_ptr<ObjectBody>> parts_;  // none of them empty
  std::vector<std::uint64_t> starts_;               // each part's first offset
  std::uint64_t size_ = 0;
};

// The first size bytes of an open file; owns the descriptor.
class FileBody final : public ObjectBody {
 public:
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody() override;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  std::uint64_t size() const override { return size_; }
  std::string_view read(std::uint64_t offset, std::size_t max) override;
  int descriptor() const { return fd_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::vector<char> buf_;
};

// A body written to a new temporary file, which is removed unless it is
// moved into place. Sealed and then renamed, so a reader of the target sees
// the old file or the complete new one, never a mix.
class FileSink final : public BodySink {
 public:
  explicit FileSink(std::filesystem::path path);  // throws std::runtime_error
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  bool append(const char* data, std::size_t size) override;
  // A file body is copied by the kernel (copy_file_range), not through memory.
  bool appendBody(ObjectBody& source) override;
  std::uint64_t size() const override { return size_; }  // body bytes, without the tail

  // Writes tail after the body, syncs (unless `sync` is false) and closes;
  // throws std::runtime_error. Unsynced, the body survives a crash of the
  // process (it is in the page cache) but not one of the machine.
  void seal(std::string_view tail, bool sync = true);
  void moveTo(const std::filesystem::path& target);  // throws std::filesystem::filesystem_error

 private:
  bool writeAll(const char* data, std::size_t size);
  bool flush();

  static constexpr std::size_t kBatch = 1u << 20;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<char> pending_;
  bool committed_ = false;
};

}  // namespace vok::emulator
