#include "emulator/ObjectStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "emulator/Md5.h"
#include "emulator/RecordFields.h"
#include "emulator/StoredBody.h"

namespace vok::emulator {
namespace fs = std::filesystem;

namespace {

// On disk: the body, then the metadata block, its length (8 bytes, little
// endian) and a magic tag. Written to a temporary file and renamed into
// place, so a reader sees the old object or the new one, never a mix.
constexpr char kMagic[8] = {'V', 'O', 'K', 'O', 'B', 'J', '0', '1'};

// The order here is the order decodeInfo reads. The names are stored because the file name is only
// a hash of them, and the pair count precedes the pairs so the reader knows how many follow.
// Bucket "b" and key "k" start the block as 1:b1:k.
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

bool decodeInfo(std::string_view in, std::string& b, std::string& k, ObjectInfo& info) {
  std::string modified, count;
  if (!getField(in, b) || !getField(in, k) || !getField(in, info.contentType) ||
      !getField(in, info.etag) || !getField(in, modified) || !getField(in, count)) {
    return false;
  }
  // stoll and stoul throw on text that is no number or is out of range, which ends as false like a
  // malformed field. A count larger than the pairs present stops at the first missing field.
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

// The record of an object file: its names, its metadata and the length of
// its body. Takes no ownership of fd.
bool readRecord(int fd, std::string& bucket, std::string& key, ObjectInfo& info,
                std::uint64_t& dataSize) {
  const off_t total = ::lseek(fd, 0, SEEK_END);
  char trailer[16];
  if (total < 16 || ::pread(fd, trailer, 16, total - 16) != 16 ||
      std::memcmp(trailer + 8, kMagic, 8) != 0) {
    return false;
  }
  const std::uint64_t len = getUint64(trailer);
  // Checked before the subtraction, which would otherwise wrap around. In a 100-byte file with a
  // 30-byte block, the body is 100 - 16 - 30 = 54 bytes, so the block starts at offset 54.
  if (len > static_cast<std::uint64_t>(total) - 16) return false;
  dataSize = static_cast<std::uint64_t>(total) - 16 - len;
  std::string block(static_cast<std::size_t>(len), '\0');
  if (::pread(fd, block.data(), block.size(), static_cast<off_t>(dataSize)) !=
      static_cast<ssize_t>(block.size())) {
    return false;
  }
  return decodeInfo(block, bucket, key, info);
}

}  // namespace

BufferSink::BufferSink(std::uint64_t expected, MemoryBudget* budget) : charge_(budget) {
  refused_ = !charge_.growTo(expected);
  if (!refused_) bytes_.reserve(static_cast<std::size_t>(expected));
}

bool BufferSink::append(const char* data, std::size_t size) {
  if (!refused_ && charge_.growTo(bytes_.size() + size)) {
    bytes_.append(data, size);
  } else if (!refused_) {
    refused_ = true;
    // Nothing of it will be stored: what was taken goes back now.
    bytes_ = ByteBuffer();
    charge_.shrinkTo(0);
  }
  return true;
}

std::shared_ptr<ObjectBody> BufferSink::takeBody() {
  bytes_.shrinkToFit();
  charge_.shrinkTo(bytes_.size());
  return std::make_shared<MemoryBody>(std::move(bytes_), std::move(charge_));
}

ObjectStore::ObjectStore(std::optional<fs::path> dir, std::uint64_t maxMemory)
    : dir_(std::move(dir)), budget_(maxMemory) {
  if (dir_) {
    fs::create_directories(*dir_ / "objects");
    fs::create_directories(*dir_ / "tmp");
    // Leftovers of uploads cut short by an earlier stop.
    for (const auto& entry : fs::directory_iterator(*dir_ / "tmp")) {
      std::error_code ec;
      fs::remove(entry.path(), ec);
    }
    loadIndex();
  }
}

void ObjectStore::loadIndex() {
  for (const auto& entry : fs::directory_iterator(*dir_ / "objects")) {
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ObjectSummary summary;
    std::string bucket;
    ObjectInfo info;
    const bool ok = readRecord(fd, bucket, summary.key, info, summary.size);
    ::close(fd);
    // A file that is not where its names put it is no object of theirs.
    if (!ok || entry.path() != objectPath(bucket, summary.key)) continue;
    summary.etag = info.etag;
    summary.lastModified = info.lastModified;
    vok::MutexLock lock(mutex_);
    index_[{bucket, summary.key}] = std::move(summary);
  }
}

fs::path ObjectStore::objectPath(const std::string& bucket, const std::string& key) const {
  std::string id = bucket;
  // Without the separator, bucket "ab" with key "c" and bucket "a" with key "bc" would hash the
  // same text.
  id.push_back('\0');
  id += key;
  return *dir_ / "objects" / (sha256Hex(id) + ".obj");
}

std::unique_ptr<BodySink> ObjectStore::newBody(std::uint64_t expectedSize) {
  if (!dir_) return std::make_unique<BufferSink>(expectedSize, &budget_);
  return std::make_unique<FileSink>(*dir_ / "tmp" / (randomHex(16) + ".part"));
}

void ObjectStore::commit(const std::string& bucket, const std::string& key,
                         std::unique_ptr<BodySink> body, ObjectInfo info) {
  if (!dir_) {
    auto* sink = static_cast<BufferSink*>(body.get());
    if (sink->overBudget()) throw std::runtime_error("the body is over the memory limit");
    return commitShared(bucket, key, sink->takeBody(), std::move(info));
  }
  auto* sink = static_cast<FileSink*>(body.get());
  const auto target = objectPath(bucket, key);
  std::string tail = encodeInfo(bucket, key, info);
  const std::uint64_t blockSize = tail.size();
  putUint64(tail, blockSize);
  tail.append(kMagic, sizeof kMagic);
  ObjectSummary summary{key, sink->size(), info.etag, info.lastModified};
  vok::MutexLock lock(mutex_);  // keeps commits and removals of one key in order
  sink->seal(tail);
  sink->moveTo(target);
  index_[{bucket, key}] = std::move(summary);
}

void ObjectStore::commitShared(const std::string& bucket, const std::string& key,
                               std::shared_ptr<ObjectBody> body, ObjectInfo info) {
  if (dir_) throw std::logic_error("a shared body is kept only in memory");
  StoredRecord record{std::move(info), std::move(body)};
  {
    vok::MutexLock lock(mutex_);
    std::swap(memory_[{bucket, key}], record);
  }
  // The old body, unless a reader still holds it, is freed here, outside the
  // lock: unmapping a large one takes a while.
}

void ObjectStore::copy(const StoredRecord& source, const std::string& bucket,
                       const std::string& key, ObjectInfo info) {
  if (!dir_) return commitShared(bucket, key, source.body, std::move(info));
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
    vok::MutexLock lock(mutex_);
    const auto it = memory_.find({bucket, key});
    if (it == memory_.end()) return std::nullopt;
    return it->second;
  }
  const auto path = objectPath(bucket, key);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto body = std::make_shared<FileBody>(fd, 0);  // owns fd from here on
  StoredRecord record;
  std::string b, k;
  std::uint64_t dataSize = 0;
  if (!readRecord(fd, b, k, record.info, dataSize) || b != bucket || k != key) return std::nullopt;
  record.body = std::make_shared<FileBody>(::dup(fd), dataSize);
  return record;
}

void ObjectStore::remove(const std::string& bucket, const std::string& key) {
  std::optional<StoredRecord> gone;  // freed after the lock is let go
  vok::MutexLock lock(mutex_);
  if (!dir_) {
    const auto it = memory_.find({bucket, key});
    if (it != memory_.end()) {
      gone = std::move(it->second);
      memory_.erase(it);
    }
    return;
  }
  std::error_code ec;
  fs::remove(objectPath(bucket, key), ec);
  index_.erase({bucket, key});
}

std::vector<ObjectSummary> ObjectStore::list(const std::string& bucket,
                                             const std::string& prefix) const {
  std::vector<ObjectSummary> out;
  const auto under = [&](const Name& name) {
    return name.first == bucket && name.second.compare(0, prefix.size(), prefix) == 0;
  };
  vok::MutexLock lock(mutex_);
  if (!dir_) {
    for (auto it = memory_.lower_bound({bucket, prefix}); it != memory_.end() && under(it->first);
         ++it) {
      const auto& info = it->second.info;
      out.push_back({it->first.second, it->second.body->size(), info.etag, info.lastModified});
    }
    return out;
  }
  for (auto it = index_.lower_bound({bucket, prefix}); it != index_.end() && under(it->first);
       ++it) {
    out.push_back(it->second);
  }
  return out;
}

}  // namespace vok::emulator
