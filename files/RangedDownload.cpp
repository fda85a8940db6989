#include "files/RangedDownload.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/RequestTarget.h"
#include "core/RetriedSend.h"
#include "files/ContentRange.h"
#include "platform/files/DownloadFile.h"
#include "platform/http/HTTPClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKHTTPResponse.h"
#include "vok/VOKThreadSafety.h"

namespace vok::files {

namespace {

constexpr std::int64_t kPartialContent = 206;
constexpr std::int64_t kRangeNotSatisfiable = 416;

VOKErrorPtr badReply(std::string message) {
  return vok::core::makeClientError(VOK_CLIENT_ERROR_BAD_REPLY, std::move(message));
}

// What every range shares: the file, the object's identity, the first
// failure, the progress.
class Shared {
 public:
  Shared(const RangedDownloadSettings& settings, vok::platform::DownloadFile& file)
      : settings_(settings), file_(file) {}

  const RangedDownloadSettings& settings() const { return settings_; }
  vok::platform::DownloadFile& file() { return file_; }

  bool stopped() const {
    return failed_.load(std::memory_order_acquire) ||
           (settings_.cancelled && settings_.cancelled());
  }
  void fail(VOKErrorPtr error) VOK_EXCLUDES(mutex_) {
    vok::MutexLock lock(mutex_);
    if (!firstError_) firstError_ = std::move(error);
    failed_.store(true, std::memory_order_release);
  }
  VOKErrorPtr outcome() VOK_EXCLUDES(mutex_) {
    vok::MutexLock lock(mutex_);
    if (firstError_) return firstError_;
    if (settings_.cancelled && settings_.cancelled()) {
      return vok::core::makeClientError(VOK_CLIENT_ERROR_INVALID_ARGUMENT,
                                        "the download was cancelled");
    }
    return nullptr;
  }

  void setObject(std::uint64_t total, std::string etag) {
    total_ = total;
    etag_ = std::move(etag);
  }
  std::uint64_t total() const { return total_; }
  const std::string& etag() const { return etag_; }

  // Bytes written, counted once per range however often it was sent. The
  // progress call is made under the lock, so that calls come one at a time
  // and never go down; a range that waited there while the download was
  // cancelled or failed reports nothing.
  void wrote(std::int64_t delta) VOK_EXCLUDES(mutex_) {
    if (!settings_.progress || total_ == 0) return;
    vok::MutexLock lock(mutex_);
    written_ += delta;
    const float fraction = static_cast<float>(
        static_cast<double>(std::max<std::int64_t>(written_, 0)) / static_cast<double>(total_));
    if (fraction > reported_ && !stopped()) {
      reported_ = fraction;
      settings_.progress(fraction);
    }
  }

 private:
  const RangedDownloadSettings& settings_;
  vok::platform::DownloadFile& file_;
  std::atomic<bool> failed_{false};
  vok::Mutex mutex_;
  VOKErrorPtr firstError_ VOK_GUARDED_BY(mutex_);
  // Set by the first range before any other starts, read-only afterwards.
  std::uint64_t total_ = 0;
  std::string etag_;
  std::int64_t written_ VOK_GUARDED_BY(mutex_) = 0;
  float reported_ VOK_GUARDED_BY(mutex_) = 0.0f;
};

// The body of one range's reply, written at its offset. The first range
// (`first`) learns the object; the others check their reply against it.
class RangeSink final : public vok::platform::BodySink {
 public:
  RangeSink(Shared& shared, std::uint64_t begin, std::uint64_t length, bool first)
      : shared_(shared), begin_(begin), length_(length), first_(first) {}

  bool takesBody(const VOKHTTPResponsePtr& head, VOKErrorPtr& error) override {
    if (first_ && shared_.settings().head) shared_.settings().head(head);
    if (head->statusCode() >= HTTP_BAD_REQUEST) return false;
    // A repeated send writes its range anew.
    shared_.wrote(-static_cast<std::int64_t>(written_));
    written_ = 0;
    if (shared_.stopped()) {
      error = badReply("stopped");
      return true;
    }
    const std::string etag = head->valueForHTTPHeaderField("ETag").value_or("");
    if (first_ && head->statusCode() != kPartialContent) {
      // The whole object in one reply: taken as it is.
      if (head->expectedContentLength() < 0) {
        error = badReply("the reply to a ranged download gives no length");
        return true;
      }
      length_ = static_cast<std::uint64_t>(head->expectedContentLength());
      shared_.setObject(length_, etag);
      return true;
    }
    if (head->statusCode() != kPartialContent) {
      error = badReply("a range of the download came back whole (status " +
                       std::to_string(head->statusCode()) + ")");
      return true;
    }
    const auto range =
        parseContentRange(head->valueForHTTPHeaderField("Content-Range").value_or(""));
    if (!range || range->first != begin_) {
      error = badReply("a range of the download came back with another Content-Range");
      return true;
    }
    if (first_) {
      length_ = range->last - range->first + 1;
      shared_.setObject(range->total, etag);
      return true;
    }
    if (etag != shared_.etag() || range->total != shared_.total()) {
      error = badReply("the object changed during the download (its ETag or size differs)");
      return true;
    }
    if (range->last - range->first + 1 != length_) {
      error = badReply("a range of the download came back with another length");
      return true;
    }
    return true;
  }

  VOKErrorPtr write(const std::uint8_t* bytes, std::size_t length) override {
    if (shared_.stopped()) return badReply("stopped");
    if (written_ + length > length_) {
      return badReply("a range of the download ran past its end");
    }
    VOKErrorPtr error;
    if (!shared_.file().writeAt(begin_ + written_, bytes, length, error)) return error;
    written_ += length;
    shared_.wrote(static_cast<std::int64_t>(length));
    return nullptr;
  }

  VOKErrorPtr interruption() override { return shared_.stopped() ? badReply("stopped") : nullptr; }

  std::uint64_t length() const { return length_; }
  std::uint64_t written() const { return written_; }

 private:
  Shared& shared_;
  const std::uint64_t begin_;
  std::uint64_t length_;
  const bool first_;
  std::uint64_t written_ = 0;
};

// Sends one range and checks that all of it came; false after a failure
// (recorded in `shared`).
bool fetchRange(Shared& shared, RangeSink& sink, const VOKRange& range) {
  const VOKURLRequest request = shared.settings().request(&range);
  VOKErrorPtr error = request.refusal();
  VOKHTTPResponsePtr response;
  if (!error) vok::core::sendWithRetries(request, response, error, {}, &sink);
  if (!error && sink.written() != sink.length()) {
    error = badReply("a range of the download ended short: " + std::to_string(sink.written()) +
                     " of " + std::to_string(sink.length()) + " bytes");
  }
  if (error) {
    shared.fail(std::move(error));
    return false;
  }
  return true;
}

}  // namespace

VOKErrorPtr runRangedDownload(const RangedDownloadSettings& settings) {
  VOKErrorPtr error;
  auto file = vok::platform::DownloadFile::create(
      settings.target, error, settings.env ? *settings.env : *vok::platform::Env::standard());
  if (!file) return error;
  Shared shared(settings, *file);

  // The first range learns the size and the ETag.
  RangeSink firstSink(shared, 0, kDownloadRangeSize, true);
  {
    const VOKRange first(0, static_cast<std::int64_t>(kDownloadRangeSize - 1));
    const VOKURLRequest request = settings.request(&first);
    if ((error = request.refusal())) return error;
    VOKHTTPResponsePtr response;
    vok::core::sendWithRetries(request, response, error, {}, &firstSink);
    if (error && response && response->statusCode() == kRangeNotSatisfiable) {
      // An empty object has no first byte to ask for: fetched whole.
      RangeSink whole(shared, 0, 0, true);
      const VOKURLRequest plain = settings.request(nullptr);
      if ((error = plain.refusal())) return error;
      error = nullptr;
      vok::core::sendWithRetries(plain, response, error, {}, &whole);
      if (!error && whole.written() != whole.length()) error = badReply("the download ended short");
      if (!error && whole.length() != 0) error = badReply("the object changed during the download");
    } else if (!error && firstSink.written() != firstSink.length()) {
      error = badReply("the first range of the download ended short");
    }
    if (error) return error;
  }

  const std::uint64_t total = shared.total();
  const std::uint64_t start = firstSink.length();
  if (start < total) {
    const std::uint64_t count = (total - start + kDownloadRangeSize - 1) / kDownloadRangeSize;
    std::atomic<std::uint64_t> next{0};
    auto work = [&] {
      while (!shared.stopped()) {
        const std::uint64_t index = next.fetch_add(1);
        if (index >= count) return;
        const std::uint64_t begin = start + index * kDownloadRangeSize;
        const std::uint64_t length = std::min(kDownloadRangeSize, total - begin);
        RangeSink sink(shared, begin, length, false);
        if (!fetchRange(shared, sink,
                        VOKRange(static_cast<std::int64_t>(begin),
                                 static_cast<std::int64_t>(begin + length - 1)))) {
          return;
        }
      }
    };
    const auto helpers = static_cast<std::size_t>(std::min<std::uint64_t>(
                             count, static_cast<std::uint64_t>(settings.ranges))) -
                         1;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
    work();
    for (auto& thread : threads) thread.join();
  }
  if ((error = shared.outcome())) return error;
  file->commit(error);
  return error;
}

}  // namespace vok::files
