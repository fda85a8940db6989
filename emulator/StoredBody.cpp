/*
 * Serves stored bytes by offset from memory, joined parts or a file, and writes new ones to disk.
 * A read may return less than was asked for, so a reader continues where the last view ended.
 * FileSink collects small pieces into batches and expects an order of calls: append, then seal,
 * which writes the rest and closes, then moveTo, which gives the file its final name. A sink
 * destroyed before that removes its file.
 */
#include "emulator/StoredBody.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace vok::emulator {
namespace fs = std::filesystem;

std::string_view MemoryBody::read(std::uint64_t offset, std::size_t max) {
  if (offset >= bytes_.size()) return {};
  return bytes_.view().substr(static_cast<std::size_t>(offset), max);
}

PartsBody::PartsBody(std::vector<std::shared_ptr<ObjectBody>> parts) {
  for (auto& part : parts) {
    // Skipping empty parts keeps starts_ strictly increasing, so each offset belongs to exactly
    // one part.
    if (part->size() == 0) continue;
    starts_.push_back(size_);
    size_ += part->size();
    parts_.push_back(std::move(part));
  }
}

std::string_view PartsBody::read(std::uint64_t offset, std::size_t max) {
  if (offset >= size_) return {};
  // Finds the last part that starts at or before offset. With sizes 5 and 3 the starts are 0 and
  // 5: offset 4 falls in part 0, offset 5 is byte 0 of part 1. A read ends at the latest with its
  // part.
  const auto index =
      static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                               starts_.begin()) -
      1;
  return parts_[index]->read(offset - starts_[index], max);
}

FileBody::~FileBody() { ::close(fd_); }

std::string_view FileBody::read(std::uint64_t offset, std::size_t max) {
  if (offset >= size_) return {};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
      {static_cast<std::uint64_t>(max), size_ - offset, std::uint64_t{1} << 20}));
  // The view points into buf_, so the next read on this body invalidates it.
  buf_.resize(n);
  const ssize_t got = ::pread(fd_, buf_.data(), n, static_cast<off_t>(offset));
  if (got <= 0) return {};
  return {buf_.data(), static_cast<std::size_t>(got)};
}

FileSink::FileSink(fs::path path) : path_(std::move(path)) {
  // O_EXCL makes this fail if the path exists, so the destructor only removes a file that this
  // sink created.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot create " + path_.string());
  pending_.reserve(kBatch);
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

bool FileSink::append(const char* data, std::size_t size) {
  size_ += size;
  pending_.insert(pending_.end(), data, data + size);
  return pending_.size() < kBatch || flush();
}

bool FileSink::appendBody(ObjectBody& source) {
  auto* file = dynamic_cast<FileBody*>(&source);
  // Pending bytes must be written first, because the copy goes to the descriptor's current
  // position and would otherwise land ahead of them.
  if (file == nullptr || fd_ < 0 || !flush()) return BodySink::appendBody(source);
  off_t from = 0;
  const auto total = static_cast<off_t>(source.size());
  while (from < total) {
    const ssize_t n = ::copy_file_range(file->descriptor(), &from, fd_, nullptr,
                                        static_cast<std::size_t>(total - from), 0);
    if (n <= 0) {
      // Nothing copied yet: the file system cannot do it, so copy by hand.
      if (from == 0 && n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL)) {
        return BodySink::appendBody(source);
      }
      return false;
    }
  }
  size_ += static_cast<std::uint64_t>(total);
  return true;
}

bool FileSink::writeAll(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool FileSink::flush() {
  const bool ok = writeAll(pending_.data(), pending_.size());
  pending_.clear();
  return ok;
}

void FileSink::seal(std::string_view tail, bool sync) {
  if (fd_ < 0 || !flush() || !writeAll(tail.data(), tail.size()) || (sync && ::fsync(fd_) != 0)) {
    throw std::runtime_error("cannot write " + path_.string());
  }
  ::close(fd_);
  fd_ = -1;
}

void FileSink::moveTo(const fs::path& target) {
  // rename throws on failure, which leaves committed_ false and the file to the destructor.
  fs::rename(path_, target);
  committed_ = true;
}

}  // namespace vok::emulator
