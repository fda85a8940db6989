#include "emulator/ObjectStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "emulator/Md5.h"

namespace vok::emulator {
namespace fs = std::filesystem;

namespace {

// On disk: the body, then the metadata block, its length (8 bytes, little
// endian) and a magic tag. Written to a temporary file and renamed into
// place, so a reader sees the old object or the new one, never a mix.
constexpr char kMagic[8] = {'V', 'O', 'K', 'O', 'B', 'J', '0', '1'};

class MemoryBody final : public ObjectBody {
 public:
  explicit MemoryBody(ByteBuffer bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::string_view read(std::uint64_t offset, std::size_t max) override {
    if (offset >= bytes_.size()) return {};
    return bytes_.view().substr(static_cast<std::size_t>(offset), max);
  }

 private:
  ByteBuffer bytes_;
};

class FileBody final : public ObjectBody {
 public:
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody() override { ::close(fd_); }
  std::uint64_t size() const override { return size_; }
  std::string_view read(std::uint64_t offset, std::size_t max) override {
    if (offset >= size_) return {};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
        {static_cast<std::uint64_t>(max), size_ - offset, std::uint64_t{1} << 20}));
    buf_.resize(n);
    const ssize_t got = ::pread(fd_, buf_.data(), n, static_cast<off_t>(offset));
    if (got <= 0) return {};
    return {buf_.data(), static_cast<std::size_t>(got)};
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::vector<char> buf_;
};

class FileSink final : public BodySink {
 public:
  explicit FileSink(fs::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot create " + path_.string());
    pending_.reserve(kBatch);
  }
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  bool append(const char* data, std::size_t size) override {
    size_ += size;
    pending_.insert(pending_.end(), data, data + size);
    return pending_.size() < kBatch || flush();
  }
  std::uint64_t size() const override { return size_; }

  bool writeAll(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool flush() {
    const bool ok = writeAll(pending_.data(), pending_.size());
    pending_.clear();
    return ok;
  }
  // Appends the metadata block and moves the file to its place.
  void finish(const std::string& block, const fs::path& target) {
    std::uint64_t len = block.size();
    char trailer[16];
    for (int i = 0; i < 8; ++i) trailer[i] = static_cast<char>((len >> (8 * i)) & 0xff);
    std::memcpy(trailer + 8, kMagic, 8);
    if (!flush() || !writeAll(block.data(), block.size()) || !writeAll(trailer, sizeof trailer) ||
        ::fsync(fd_) != 0) {
      throw std::runtime_error("cannot write object file");
    }
    ::close(fd_);
    fd_ = -1;
    fs::rename(path_, target);
    committed_ = true;
  }

 private:
  static constexpr std::size_t kBatch = 1u << 20;
  fs::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<char> pending_;
  bool committed_ = false;
};

void putField(std::string& out, const std::string& s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

bool getField(std::string_view& in, std::string& out) {
  const auto colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 19) return false;
  std::uint64_t n = 0;
  for (char c : in.substr(0, colon)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  in.remove_prefix(colon + 1);
  if (n > in.size()) return false;
  out.assign(in.substr(0, static_cast<std::size_t>(n)));
  in.remove_prefix(static_cast<std::size_t>(n));
  return true;
}

std::string encodeInfo(const std::string& bucket, const std::string& key, const ObjectInfo& info) {
  std::string out;
  putField(out, bucket);
  putField(out, key);
  putField(out, info.contentType);
  putField(out, info.etag);
  putField(out, std::to_string(info.lastModified.time_since_epoch().count()));
  putField(out, std::to_string(info.meta.size()));
  for (const auto& [k, v] : info.meta) {
    putField(out, k);
    putField(out, v);
  }
  return out;
}

bool decodeInfo(std::string_view in, const std::string& bucket, const std::string& key,
                ObjectInfo& info) {
  std::string b, k, modified, count;
  if (!getField(in, b) || !getField(in, k) || b != bucket || k != key ||
      !getField(in, info.contentType) || !getField(in, info.etag) || !getField(in, modified) ||
      !getField(in, count)) {
    return false;
  }
  try {
    info.lastModified = SysSeconds{std::chrono::seconds{std::stoll(modified)}};
    const unsigned long n = std::stoul(count);
    for (unsigned long i = 0; i < n; ++i) {
      std::string name, value;
      if (!getField(in, name) || !getField(in, value)) return false;
      info.meta[name] = value;
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

ObjectStore::ObjectStore(std::optional<fs::path> dir) : dir_(std::move(dir)) {
  if (dir_) {
    fs::create_directories(*dir_ / "objects");
    fs::create_directories(*dir_ / "tmp");
    // Leftovers of uploads cut short by an earlier stop.
    for (const auto& entry : fs::directory_iterator(*dir_ / "tmp")) {
      std::error_code ec;
      fs::remove(entry.path(), ec);
    }
  }
}

fs::path ObjectStore::objectPath(const std::string& bucket, const std::string& key) const {
  std::string id = bucket;
  id.push_back('\0');
  id += key;
  return *dir_ / "objects" / (sha256Hex(id) + ".obj");
}

std::unique_ptr<BodySink> ObjectStore::newBody(std::uint64_t expectedSize) {
  if (!dir_) return std::make_unique<BufferSink>(expectedSize);
  return std::make_unique<FileSink>(*dir_ / "tmp" / (randomHex(16) + ".part"));
}

void ObjectStore::commit(const std::string& bucket, const std::string& key,
                         std::unique_ptr<BodySink> body, ObjectInfo info) {
  if (!dir_) {
    auto* sink = static_cast<BufferSink*>(body.get());
    StoredRecord record{std::move(info), std::make_shared<MemoryBody>(sink->take())};
    std::lock_guard lock(mutex_);
    memory_[{bucket, key}] = std::move(record);
    return;
  }
  auto* sink = static_cast<FileSink*>(body.get());
  const auto target = objectPath(bucket, key);
  std::lock_guard lock(mutex_);  // keeps commits and removals of one key in order
  sink->finish(encodeInfo(bucket, key, info), target);
}

void ObjectStore::copy(const StoredRecord& source, const std::string& bucket,
                       const std::string& key, ObjectInfo info) {
  if (!dir_) {
    std::lock_guard lock(mutex_);
    memory_[{bucket, key}] = StoredRecord{std::move(info), source.body};
    return;
  }
  auto sink = newBody(source.body->size());
  for (std::uint64_t offset = 0; offset < source.body->size();) {
    const auto piece = source.body->read(offset, 1u << 20);
    if (piece.empty() || !sink->append(piece.data(), piece.size())) {
      throw std::runtime_error("cannot copy object");
    }
    offset += piece.size();
  }
  commit(bucket, key, std::move(sink), std::move(info));
}

std::optional<StoredRecord> ObjectStore::find(const std::string& bucket,
                                              const std::string& key) const {
  if (!dir_) {
    std::lock_guard lock(mutex_);
    const auto it = memory_.find({bucket, key});
    if (it == memory_.end()) return std::nullopt;
    return it->second;
  }
  const auto path = objectPath(bucket, key);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto body = std::make_shared<FileBody>(fd, 0);  // owns fd from here on
  const off_t total = ::lseek(fd, 0, SEEK_END);
  char trailer[16];
  if (total < 16 || ::pread(fd, trailer, 16, total - 16) != 16 ||
      std::memcmp(trailer + 8, kMagic, 8) != 0) {
    return std::nullopt;
  }
  std::uint64_t len = 0;
  for (int i = 0; i < 8; ++i) len |= std::uint64_t{static_cast<unsigned char>(trailer[i])} << (8 * i);
  if (len > static_cast<std::uint64_t>(total) - 16) return std::nullopt;
  const std::uint64_t dataSize = static_cast<std::uint64_t>(total) - 16 - len;
  std::string block(static_cast<std::size_t>(len), '\0');
  if (::pread(fd, block.data(), block.size(), static_cast<off_t>(dataSize)) !=
      static_cast<ssize_t>(block.size())) {
    return std::nullopt;
  }
  StoredRecord record;
  if (!decodeInfo(block, bucket, key, record.info)) return std::nullopt;
  record.body = std::make_shared<FileBody>(::dup(fd), dataSize);
  return record;
}

void ObjectStore::remove(const std::string& bucket, const std::string& key) {
  std::lock_guard lock(mutex_);
  if (!dir_) {
    memory_.erase({bucket, key});
    return;
  }
  std::error_code ec;
  fs::remove(objectPath(bucket, key), ec);
}

}  // namespace vok::emulator
