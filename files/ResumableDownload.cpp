#include "files/ResumableDownload.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/RequestTarget.h"
#include "core/RetriedSend.h"
#include "files/ContentRange.h"
#include "files/DownloadRecord.h"
#include "files/RangedDownload.h"
#include "platform/files/DownloadFile.h"
#include "platform/http/HTTPClient.h"
#include "platform/store/RecordLock.h"
#include "platform/store/StandardStore.h"
#include "vok/VOKConstants.h"
#include "vok/VOKHTTPResponse.h"
#include "vok/VOKLog.h"
#include "vok/VOKThreadSafety.h"

namespace vok::files {

namespace {

constexpr std::int64_t kOk = 200;
constexpr std::int64_t kPartialContent = 206;
constexpr std::int64_t kPreconditionFailed = 412;
constexpr std::int64_t kRangeNotSatisfiable = 416;

bool logging() { return isEnableLog.load(std::memory_order_relaxed); }

VOKErrorPtr badReply(std::string message) {
  return vok::core::makeClientError(VOK_CLIENT_ERROR_BAD_REPLY, std::move(message));
}

VOKErrorPtr cancelledError() {
  return vok::core::makeClientError(VOK_CLIENT_ERROR_INVALID_ARGUMENT,
                                    "the download was cancelled");
}

// The share of the object in the partial file, across the runs of one call:
// never reported lower than before.
class Progress {
 public:
  explicit Progress(const ResumableDownloadSettings& settings) : settings_(settings) {}

  // A new run with `bytes` in the partial file already, not yet reported.
  void begin(std::uint64_t length, std::uint64_t bytes) VOK_EXCLUDES(mutex_) {
    vok::MutexLock lock(mutex_);
    length_ = length;
    bytes_ = static_cast<std::int64_t>(bytes);
  }
  void wrote(std::int64_t delta) VOK_EXCLUDES(mutex_) {
    vok::MutexLock lock(mutex_);
    bytes_ += delta;
    reportLocked();
  }
  // The kept bytes were confirmed: said once, then counted.
  void confirm() VOK_EXCLUDES(mutex_) {
    vok::MutexLock lock(mutex_);
    if (confirmed_) return;
    confirmed_ = true;
    if (settings_.resumed) {
      settings_.resumed(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes_, 0)), length_);
    }
    reportLocked();
  }
  void head(const VOKHTTPResponsePtr& reply) VOK_EXCLUDES(mutex_) {
    if (!settings_.head) return;
    vok::MutexLock lock(mutex_);
    settings_.head(reply);
  }

 private:
  void reportLocked() VOK_REQUIRES(mutex_) {
    if (!settings_.progress || length_ == 0) return;
    const float fraction = static_cast<float>(
        static_cast<double>(std::max<std::int64_t>(bytes_, 0)) / static_cast<double>(length_));
    if (fraction > reported_) {
      reported_ = fraction;
      settings_.progress(fraction);
    }
  }

  const ResumableDownloadSettings& settings_;
  vok::Mutex mutex_;
  std::uint64_t length_ VOK_GUARDED_BY(mutex_) = 0;
  std::int64_t bytes_ VOK_GUARDED_BY(mutex_) = 0;
  bool confirmed_ VOK_GUARDED_BY(mutex_) = false;
  float reported_ VOK_GUARDED_BY(mutex_) = 0.0f;
};

// One run over the partial file: from its kept ranges, or afresh.
class Run {
 public:
  enum class End { done, failed, afresh };

  Run(const ResumableDownloadSettings& settings, DownloadRecord& record,
      vok::platform::DownloadFile& file, std::string partialPath, Progress& progress)
      : settings_(settings),
        record_(record),
        file_(file),
        partialPath_(std::move(partialPath)),
        progress_(progress) {}

  End run() VOK_EXCLUDES(mutex_);
  VOKErrorPtr error() VOK_EXCLUDES(mutex_) {
    vok::MutexLock lock(mutex_);
    return firstError_;
  }
  bool keeping() const { return keeping_; }

  // --- for the ranges' sinks ---
  bool stopped() const {
    return failed_.load(std::memory_order_acquire) ||
           (settings_.cancelled && settings_.cancelled());
  }
  void fail(VOKErrorPtr error) VOK_EXCLUDES(mutex_) {
    vok::MutexLock lock(mutex_);
    if (!firstError_) firstError_ = std::move(error);
    failed_.store(true, std::memory_order_release);
  }
  // A kept run whose first reply says the object is not the one kept.
  bool mayGoAfresh() const { return resumed_ && !confirmed_.load(std::memory_order_acquire); }
  void goAfresh() { afresh_.store(true, std::memory_order_release); }
  void confirm() {
    if (!resumed_) return;
    confirmed_.store(true, std::memory_order_release);
    progress_.confirm();
  }
  void markEmpty() { empty_ = true; }
  // What the first range of a new run learnt.
  bool learn(std::uint64_t length, std::string etag, bool whole, VOKErrorPtr& error) {
    length_ = length;
    etag_ = std::move(etag);
    whole_ = whole;
    progress_.begin(length, 0);
    return file_.resize(length, error);
  }
  const std::string& etag() const { return etag_; }
  std::uint64_t length() const { return length_; }
  // Range `index` is in the partial file: recorded once its bytes would
  // survive a crash (when ranges are kept at all).
  bool keepRange(std::uint64_t index, VOKErrorPtr& error) {
    return !keeping_ || (file_.syncData(error) && record_.keepRange(index, error));
  }
  vok::platform::DownloadFile& file() { return file_; }
  Progress& progress() { return progress_; }

 private:
  bool fetchFirst();
  // Ranges first .. first + count - 1, in one request.
  bool fetchSpan(std::uint64_t first, std::uint64_t count);
  void fetchAll(const std::vector<std::uint64_t>& missing);
  std::uint64_t rangeLength(std::uint64_t index) const {
    return std::min(kDownloadRangeSize, length_ - index * kDownloadRangeSize);
  }

  const ResumableDownloadSettings& settings_;
  DownloadRecord& record_;
  vok::platform::DownloadFile& file_;
  const std::string partialPath_;
  Progress& progress_;

  std::string etag_;
  std::uint64_t length_ = 0;
  bool resumed_ = false;
  bool keeping_ = false;
  bool whole_ = false;
  bool empty_ = false;
  std::atomic<bool> confirmed_{false};
  std::atomic<bool> afresh_{false};
  std::atomic<bool> failed_{false};
  vok::Mutex mutex_;
  VOKErrorPtr firstError_ VOK_GUARDED_BY(mutex_);
};

// The body of one reply, written at its offset: one range, or a span of
// consecutive ranges, each kept as soon as its last byte is written, so a
// long reply is resumable range by range. The first range of a new run
// (`first`) learns the object; the others check their reply against it.
class RangeSink final : public vok::platform::BodySink {
 public:
  RangeSink(Run& run, std::uint64_t begin, std::uint64_t length, bool first)
      : run_(run),
        begin_(begin),
        length_(length),
        first_(first),
        nextToKeep_(begin / kDownloadRangeSize) {}

  bool takesBody(const VOKHTTPResponsePtr& head, VOKErrorPtr& error) override {
    run_.progress().head(head);
    const std::int64_t status = head->statusCode();
    if (first_ && status == kRangeNotSatisfiable && begin_ == 0 && length_ > 0) {
      // An empty object has no first byte to ask for; not worth a repeat.
      run_.markEmpty();
      error = badReply("the object has no first byte");
      return true;
    }
    if (!first_ && run_.mayGoAfresh() && (status == kPreconditionFailed || status == kOk)) {
      run_.goAfresh();
      error = badReply("the object is not the one whose ranges were kept");
      return true;
    }
    if (status == kPreconditionFailed) {
      error = badReply("the object changed during the download (its ETag no longer matches)");
      return true;
    }
    if (status >= HTTP_BAD_REQUEST) return false;
    // A repeated send writes its range anew.
    run_.progress().wrote(-static_cast<std::int64_t>(written_));
    written_ = 0;
    if (run_.stopped()) {
      error = badReply("stopped");
      return true;
    }
    const std::string etag = head->valueForHTTPHeaderField("ETag").value_or("");
    if (first_ && status != kPartialContent) {
      // The whole object in one reply: taken as it is.
      if (head->expectedContentLength() < 0) {
        error = badReply("the reply to a ranged download gives no length");
        return true;
      }
      length_ = static_cast<std::uint64_t>(head->expectedContentLength());
      run_.learn(length_, etag, true, error);
      return true;
    }
    if (status != kPartialContent) {
      error = badReply("a range of the download came back whole (status " + std::to_string(status) +
                       ")");
      return true;
    }
    const auto range =
        parseContentRange(head->valueForHTTPHeaderField("Content-Range").value_or(""));
    if (!range || range->first != begin_) {
      error = badReply("a range of the download came back with another Content-Range");
      return true;
    }
    if (first_) {
      length_ = range->length();
      run_.learn(range->total, etag, false, error);
      return true;
    }
    if (etag != run_.etag() || range->total != run_.length()) {
      error = badReply("the object changed during the download (its ETag or size differs)");
      return true;
    }
    if (range->length() != length_) {
      error = badReply("a range of the download came back with another length");
      return true;
    }
    run_.confirm();
    return true;
  }

  VOKErrorPtr write(const std::uint8_t* bytes, std::size_t length) override {
    if (run_.stopped()) return badReply("stopped");
    if (written_ + length > length_) return badReply("a range of the download ran past its end");
    VOKErrorPtr error;
    if (!run_.file().writeAt(begin_ + written_, bytes, length, error)) return error;
    written_ += length;
    run_.progress().wrote(static_cast<std::int64_t>(length));
    if (first_) return nullptr;  // the run keeps the first range itself
    // A repeated send rewrites ranges already kept with the same bytes.
    const std::uint64_t at = begin_ + written_;
    const std::uint64_t end = begin_ + length_;
    while (nextToKeep_ * kDownloadRangeSize < end &&
           std::min((nextToKeep_ + 1) * kDownloadRangeSize, end) <= at) {
      if (!run_.keepRange(nextToKeep_, error)) return error;
      ++nextToKeep_;
    }
    return nullptr;
  }

  VOKErrorPtr interruption() override { return run_.stopped() ? badReply("stopped") : nullptr; }

  std::uint64_t length() const { return length_; }
  std::uint64_t written() const { return written_; }

 private:
  Run& run_;
  const std::uint64_t begin_;
  std::uint64_t length_;
  const bool first_;
  std::uint64_t written_ = 0;
  std::uint64_t nextToKeep_;  // the next range of the span to keep
};

Run::End Run::run() {
  VOKErrorPtr error;
  auto kept = record_.kept(error);
  if (error) {
    fail(error);
    return End::failed;
  }
  if (kept && (kept->rangeSize != kDownloadRangeSize || kept->partial != partialPath_ ||
               kept->length <= kDownloadRangeSize)) {
    if (logging()) VOKLog::LogD("kept download to " + partialPath_ + " made otherwise: afresh");
    record_.clear();
    kept.reset();
  }
  if (kept) {
    const auto size = file_.size(error);
    if (!size) {
      fail(error);
      return End::failed;
    }
    if (*size != kept->length) {
      if (logging()) {
        VOKLog::LogD("the partial file " + partialPath_ +
                     " is missing or has another size: the download starts afresh");
      }
      record_.clear();
      kept.reset();
    }
  }

  std::vector<std::uint64_t> missing;
  if (kept) {
    resumed_ = true;
    keeping_ = true;
    etag_ = kept->etag;
    length_ = kept->length;
    const std::uint64_t count = (length_ + kDownloadRangeSize - 1) / kDownloadRangeSize;
    std::uint64_t bytes = 0;
    for (std::uint64_t index = 0; index < count; ++index) {
      if (kept->ranges.count(index) != 0) {
        bytes += rangeLength(index);
      } else {
        missing.push_back(index);
      }
    }
    if (logging()) {
      VOKLog::LogD("resuming the download to " + partialPath_ + ": " +
                   std::to_string(kept->ranges.size()) + " of " + std::to_string(count) +
                   " ranges kept");
    }
    progress_.begin(length_, bytes);
    // Nothing to ask the service: the kept bytes are the object.
    if (missing.empty()) confirm();
  } else {
    if (!file_.resize(0, error)) {
      fail(error);
      return End::failed;
    }
    if (!fetchFirst()) return End::failed;
    if (whole_ || empty_ || length_ <= kDownloadRangeSize) return End::done;
    if (etag_.empty()) {
      // Nothing to check a later run's ranges against.
      if (logging())
        VOKLog::LogD("the object has no ETag: the ranges of its download are not kept");
    } else {
      keeping_ = true;
      if (!record_.start(etag_, length_, partialPath_, kDownloadRangeSize, error) ||
          !file_.syncData(error) || !record_.keepRange(0, error)) {
        fail(error);
        return End::failed;
      }
    }
    const std::uint64_t count = (length_ + kDownloadRangeSize - 1) / kDownloadRangeSize;
    for (std::uint64_t index = 1; index < count; ++index) missing.push_back(index);
  }

  fetchAll(missing);
  if (afresh_.load(std::memory_order_acquire)) return End::afresh;
  if (settings_.cancelled && settings_.cancelled()) {
    // Whatever a range stopped with, the cancel is the reason.
    vok::MutexLock lock(mutex_);
    firstError_ = cancelledError();
    return End::failed;
  }
  if (failed_.load(std::memory_order_acquire)) return End::failed;
  return End::done;
}

bool Run::fetchFirst() {
  RangeSink first(*this, 0, kDownloadRangeSize, true);
  const VOKRange range(0, static_cast<std::int64_t>(kDownloadRangeSize - 1));
  const VOKURLRequest request = settings_.request(&range);
  VOKErrorPtr error = request.refusal();
  VOKHTTPResponsePtr response;
  if (!error) vok::core::sendWithRetries(request, response, error, {}, &first);
  if (empty_) {
    RangeSink whole(*this, 0, 0, true);
    const VOKURLRequest plain = settings_.request(nullptr);
    error = plain.refusal();
    if (!error) vok::core::sendWithRetries(plain, response, error, {}, &whole);
    if (!error && whole.written() != whole.length()) error = badReply("the download ended short");
    if (!error && whole.length() != 0) error = badReply("the object changed during the download");
  } else if (!error && first.written() != first.length()) {
    error = badReply("the first range of the download ended short");
  }
  if (settings_.cancelled && settings_.cancelled()) error = cancelledError();
  if (error) {
    fail(error);
    return false;
  }
  return true;
}

bool Run::fetchSpan(std::uint64_t first, std::uint64_t count) {
  const std::uint64_t begin = first * kDownloadRangeSize;
  const std::uint64_t end = std::min((first + count) * kDownloadRangeSize, length_);
  const std::uint64_t length = end - begin;
  RangeSink sink(*this, begin, length, false);
  const VOKRange range(static_cast<std::int64_t>(begin),
                       static_cast<std::int64_t>(begin + length - 1));
  VOKURLRequest request = settings_.request(&range);
  VOKErrorPtr error = request.refusal();
  if (!error && !etag_.empty()) request.setValue(etag_, "If-Match");
  VOKHTTPResponsePtr response;
  if (!error) vok::core::sendWithRetries(request, response, error, {}, &sink);
  if (!error && sink.written() != length) {
    error = badReply("a range of the download ended short: " + std::to_string(sink.written()) +
                     " of " + std::to_string(length) + " bytes");
  }
  if (error) {
    fail(std::move(error));
    return false;
  }
  return true;
}

void Run::fetchAll(const std::vector<std::uint64_t>& missing) {
  if (missing.empty()) return;
  // One range at a time, each gap between kept ranges is one request: a
  // request per range would wait a round trip each. Several at a time, each
  // range is a request of its own, so the connections share the work.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // first range, count
  for (const std::uint64_t index : missing) {
    if (settings_.ranges <= 1 && !spans.empty() &&
        spans.back().first + spans.back().second == index) {
      ++spans.back().second;
    } else {
      spans.emplace_back(index, 1);
    }
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    while (!stopped() && !afresh_.load(std::memory_order_acquire)) {
      const std::size_t at = next.fetch_add(1);
      if (at >= spans.size() || !fetchSpan(spans[at].first, spans[at].second)) return;
    }
  };
  const std::size_t helpers =
      std::min(spans.size(), static_cast<std::size_t>(std::max(settings_.ranges, 1))) - 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
  work();
  for (auto& thread : threads) thread.join();
}

// `error` with the word that its ranges wait for the next run.
VOKErrorPtr resumable(const VOKErrorPtr& error, const std::string& partial) {
  auto copy = std::make_shared<VOKError>(*error);
  VOKStringMap details = copy->details();
  details["Resume"] = "the ranges fetched are kept in " + partial +
                      ": the same download to the same file goes on from them";
  copy->setDetails(std::move(details));
  return copy;
}

}  // namespace

VOKErrorPtr runResumableDownload(const ResumableDownloadSettings& settings) {
  std::string absolute;
  try {
    absolute = std::filesystem::absolute(settings.target).lexically_normal().string();
  } catch (const std::exception& e) {
    return vok::core::makeClientError(VOK_CLIENT_ERROR_INVALID_ARGUMENT,
                                      "cannot write " + settings.target + ": " + e.what());
  }
  // The store must work before anything is sent: ranges that cannot be kept
  // are a download that cannot resume.
  auto store = vok::platform::StandardStore::get();
  DownloadRecord record(store, settings.bucket, settings.key, absolute);
  VOKErrorPtr error;
  if (!record.check(error)) return error;
  bool busy = false;
  const auto lock = vok::platform::RecordLock::tryLock(*store, record.lockName(), busy, error);
  if (!lock) {
    if (!busy) return error;
    return vok::core::makeClientError(
        VOK_CLIENT_ERROR_BUSY, "another download to this file is in progress: " + settings.target);
  }
  auto file = vok::platform::DownloadFile::openPartial(settings.target, error);
  if (!file) return error;
  const std::string partialPath = vok::platform::DownloadFile::partialPathOf(absolute);

  Progress progress(settings);
  for (;;) {
    Run run(settings, record, *file, partialPath, progress);
    const Run::End end = run.run();
    if (end == Run::End::afresh) {
      // A fresh run keeps no kept ranges, so it never comes here again.
      if (logging()) {
        VOKLog::LogD("the object is not the one whose ranges were kept in " + partialPath +
                     ": the download starts afresh");
      }
      record.clear();
      continue;
    }
    if (end == Run::End::failed) {
      error = run.error();
      if (run.keeping()) return resumable(error, partialPath);
      // Nothing kept: nothing for a later run to go on from.
      file->discard();
      return error;
    }
    if (!file->commit(error)) {
      if (run.keeping()) return resumable(error, partialPath);
      file->discard();
      return error;
    }
    record.clear();
    return nullptr;
  }
}

}  // namespace vok::files
