#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/ByteBuffer.h"
#include "emulator/HTTPDate.h"
#include "emulator/MemoryBudget.h"
#include "vok/VOKThreadSafety.h"

namespace vok::emulator {

struct ObjectInfo {
  std::string contentType;
  std::map<std::string, std::string> meta;  // full header names, lower case
  std::string etag;                         // quoted
  SysSeconds lastModified{};
};

// The bytes of one stored object, readable without any lock: an in-memory
// object is shared, an on-disk one is held open.
class ObjectBody {
 public:
  virtual ~ObjectBody() = default;
  virtual std::uint64_t size() const = 0;
  // Up to max bytes from offset; an empty view on failure.
  virtual std::string_view read(std::uint64_t offset, std::size_t max) = 0;
};

struct StoredRecord {
  ObjectInfo info;
  std::shared_ptr<ObjectBody> body;
};

// What a listing shows of one object.
struct ObjectSummary {
  std::string key;
  std::uint64_t size = 0;
  std::string etag;  // quoted
  SysSeconds lastModified{};
};

// Receives a request body, in memory or in a temporary file.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool append(const char* data, std::size_t size) = 0;
  virtual std::uint64_t size() const = 0;
  // Appends the whole of `source`; a sink may do it without passing the
  // bytes through memory.
  virtual bool appendBody(ObjectBody& source) {
    for (std::uint64_t offset = 0; offset < source.size();) {
      const auto piece = source.read(offset, std::size_t{8} << 20);
      if (piece.empty() || !append(piece.data(), piece.size())) return false;
      offset += piece.size();
    }
    return true;
  }
  // Whether the body did not fit the memory budget. Such a sink reads the
  // rest of the body and drops it, so the refusal is a reply on a
  // connection that goes on, not a reset mid-upload.
  virtual bool overBudget() const { return false; }
};

// A body kept in memory (multipart parts, and objects without a directory),
// charged to a budget when one is given.
class BufferSink final : public BodySink {
 public:
  explicit BufferSink(std::uint64_t expected, MemoryBudget* budget = nullptr);
  bool append(const char* data, std::size_t size) override;
  std::uint64_t size() const override { return bytes_.size(); }
  bool overBudget() const override { return refused_; }
  const ByteBuffer& bytes() const { return bytes_; }
  // The bytes as a stored body, which carries their charge from here on.
  std::shared_ptr<ObjectBody> takeBody();

 private:
  ByteBuffer bytes_;
  BudgetCharge charge_;
  bool refused_ = false;
};

// Objects by bucket and key. With a directory, each object is one file named
// by a hash of bucket and key, so no key ever becomes a path.
class ObjectStore {
 public:
  // maxMemory: the most body bytes kept in memory (0: no limit); with a
  // directory bodies are on disk and never counted.
  explicit ObjectStore(std::optional<std::filesystem::path> dir, std::uint64_t maxMemory = 0);

  std::unique_ptr<BodySink> newBody(std::uint64_t expectedSize);
  // Throws std::runtime_error when the body cannot be kept.
  void commit(const std::string& bucket, const std::string& key, std::unique_ptr<BodySink> body,
              ObjectInfo info);
  // Whether objects are kept in memory (no directory).
  bool inMemory() const { return !dir_; }
  // What in-memory bodies (objects and parts) are charged to.
  MemoryBudget& memoryBudget() { return budget_; }
  // In memory only: keeps `body` as the object's bytes, shared, not copied.
  void commitShared(const std::string& bucket, const std::string& key,
                    std::shared_ptr<ObjectBody> body, ObjectInfo info);
  // Stores the bytes of an existing object under another name; in memory
  // they are shared, not copied.
  void copy(const StoredRecord& source, const std::string& bucket, const std::string& key,
            ObjectInfo info);
  std::optional<StoredRecord> find(const std::string& bucket, const std::string& key) const;
  void remove(const std::string& bucket, const std::string& key);
  // The objects of a bucket whose keys start with prefix, in ascending
  // byte order of their keys.
  std::vector<ObjectSummary> list(const std::string& bucket, const std::string& prefix) const;

 private:
  using Name = std::pair<std::string, std::string>;  // bucket, key
  std::filesystem::path objectPath(const std::string& bucket, const std::string& key) const;
  void loadIndex();

  std::optional<std::filesystem::path> dir_;
  MemoryBudget budget_;
  mutable vok::Mutex mutex_;
  std::map<Name, StoredRecord> memory_ VOK_GUARDED_BY(mutex_);
  // With a directory: what listings show, kept beside the files (read from
  // them at start) so a listing never opens every file.
  std::map<Name, ObjectSummary> index_ VOK_GUARDED_BY(mutex_);
};

}  // namespace vok::emulator
