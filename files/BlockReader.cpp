#include "files/BlockReader.h"

#include <optional>
#include <system_error>

#include "vok/VOKTool.h"

namespace vok::files {
namespace {

// Buffers kept for reuse: the blocks requested ahead, the one on the wire
// and one the last request still holds.
constexpr std::size_t kKeptBuffersOverHelpers = 3;

}  // namespace

BlockReader::BlockReader(const vok::platform::FileReader& file, std::size_t helpers,
                         bool payloadHash)
    : file_(file), payloadHash_(payloadHash) {
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      helpers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Without helpers, take() reads the block itself.
      break;
    }
  }
}

BlockReader::~BlockReader() {
  {
    // A helper in the middle of a read finishes it before it sees stopping_, so the joins can last
    // as long as one block, and the file must outlive this object.
    vok::MutexLock lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  changed_.notifyAll();
  for (auto& helper : helpers_) helper.join();
}

BlockReader::Block BlockReader::read(const vok::platform::FileReader& file, std::uint64_t offset,
                                     std::size_t size, const VOKBufferPtr& buffer,
                                     vok::platform::Sha256Beside* sha) {
  Block block;
  block.offset = offset;
  block.bytes = buffer;
  if (!file.readInto(offset, size, *buffer, block.error)) return block;
  if (sha != nullptr) sha->add(buffer->data(), buffer->size());
  block.md5 = VOKTool::largeDataMD5(buffer);
  if (sha != nullptr) block.payloadHash = sha->finishHex();
  return block;
}

VOKBufferPtr BlockReader::spareBuffer() {
  for (const auto& buffer : buffers_) {
    // A count of 1 means that only buffers_ holds it: a queued job or a block still in the
    // caller's hands adds its own reference.
    if (buffer.use_count() == 1) return buffer;
  }
  auto buffer = VOKBuffer::make();
  // With 2 helpers at most 5 buffers are kept; one beyond that is freed with its last holder.
  if (buffers_.size() < helpers_.size() + kKeptBuffersOverHelpers) buffers_.push_back(buffer);
  return buffer;
}

void BlockReader::request(Span span) {
  {
    vok::MutexLock lock(mutex_);
    auto job = std::make_shared<Job>();
    job->offset = span.offset;
    job->size = span.size;
    job->buffer = spareBuffer();
    jobs_.push_back(std::move(job));
  }
  changed_.notifyAll();
}

BlockReader::Block BlockReader::take() {
  std::shared_ptr<Job> job;
  {
    vok::MutexLock lock(mutex_);
    if (jobs_.empty()) {
      Block none;
      none.error = std::make_shared<VOKError>("VOKBlockReader", 0);
      return none;
    }
    job = jobs_.front();
    jobs_.pop_front();
    if (job->started) {
      changed_.wait(lock, [&]() VOK_REQUIRES(mutex_) { return job->finished; });
      return std::move(job->block);
    }
    // No helper has got to it: reading it here is sooner than waiting.
    job->started = true;
  }
  // Kept for the next block read here: a thread per block would cost a
  // fair share of a small block's digest.
  if (payloadHash_ && !takerSha_) takerSha_.emplace();
  return read(file_, job->offset, job->size, job->buffer, takerSha_ ? &*takerSha_ : nullptr);
}

std::size_t BlockReader::pending() const {
  vok::MutexLock lock(mutex_);
  return jobs_.size();
}

void BlockReader::reset() {
  vok::MutexLock lock(mutex_);
  // Jobs a helper is reading finish into their own Job, which nobody takes.
  jobs_.clear();
}

void BlockReader::work() {
  std::optional<vok::platform::Sha256Beside> sha;
  if (payloadHash_) sha.emplace();
  for (;;) {
    std::shared_ptr<Job> job;
    {
      vok::MutexLock lock(mutex_);
      changed_.wait(lock, [&]() VOK_REQUIRES(mutex_) {
        if (stopping_) return true;
        for (const auto& j : jobs_) {
          if (!j->started) return true;
        }
        return false;
      });
      if (stopping_) return;
      for (const auto& j : jobs_) {
        if (!j->started) {
          job = j;
          break;
        }
      }
      job->started = true;
    }
    Block block = read(file_, job->offset, job->size, job->buffer, sha ? &*sha : nullptr);
    {
      vok::MutexLock lock(mutex_);
      job->block = std::move(block);
      job->finished = true;
    }
    changed_.notifyAll();
  }
}

}  // namespace vok::files
