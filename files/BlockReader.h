// Reads and digests the blocks of one upload ahead of the part that is on
// the wire, on a small pool of helper threads that live as long as the
// reader (one upload run), not one thread per block. Under V4 each helper
// has a second thread that takes the block's SHA-256 beside its MD5, from
// the same read.
//
// Threads. request(), take() and reset() belong to the upload's thread; the
// helpers only read the file (pread, no shared position) and digest. Blocks
// come out of take() in the order they were requested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/FileReader.h"
#include "platform/system/Sha256Beside.h"
#include "vok/VOKThreadSafety.h"
#include "vok/VOKTypes.h"

namespace vok::files {

class BlockReader {
 public:
  struct Block {
    std::uint64_t offset = 0;
    VOKBufferPtr bytes;
    std::string md5;
    // Lower-case hex SHA-256, when the reader takes it; else empty.
    std::string payloadHash;
    VOKErrorPtr error;
  };

  // With `payloadHash`, every block also gets its SHA-256.
  BlockReader(const vok::platform::FileReader& file, std::size_t helpers, bool payloadHash = false);
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Where a block lies in the file.
  struct Span {
    std::uint64_t offset = 0;
    std::size_t size = 0;
  };
  // Queues the block of span.size bytes at span.offset.
  void request(Span span) VOK_EXCLUDES(mutex_);
  // The oldest requested block, once read and digested; waits for it.
  Block take() VOK_EXCLUDES(mutex_);
  // Requested and not yet taken.
  std::size_t pending() const VOK_EXCLUDES(mutex_);
  // Forgets every requested block (a restart reads from another offset).
  void reset() VOK_EXCLUDES(mutex_);

 private:
  struct Job {
    std::uint64_t offset = 0;
    std::size_t size = 0;
    VOKBufferPtr buffer;
    bool started = false;
    bool finished = false;
    Block block;
  };

  void work() VOK_EXCLUDES(mutex_);
  // `sha`, when given, takes the SHA-256 beside the MD5.
  static Block read(const vok::platform::FileReader& file, std::uint64_t offset, std::size_t size,
                    const VOKBufferPtr& buffer, vok::platform::Sha256Beside* sha);
  // A buffer nobody else holds, or a new one; its pages stay faulted in
  // from block to block.
  VOKBufferPtr spareBuffer() VOK_REQUIRES(mutex_);

  const vok::platform::FileReader& file_;
  const bool payloadHash_;
  // The SHA-256 helper of the blocks take() reads itself (the upload's thread).
  std::optional<vok::platform::Sha256Beside> takerSha_;
  mutable vok::Mutex mutex_;
  vok::CondVar changed_;
  std::deque<std::shared_ptr<Job>> jobs_ VOK_GUARDED_BY(mutex_);
  std::vector<VOKBufferPtr> buffers_ VOK_GUARDED_BY(mutex_);
  bool stopping_ VOK_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> helpers_;
};

}  // namespace vok::files
