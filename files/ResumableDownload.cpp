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
#include "files/PrefixDigest.h"
#include "files/RangedDownload.h"
#include "platform/files/DownloadFile.h"
#include "platform/http/HTTPClient.h"
#include "platform/store/RecordLock.h"
#include "platform/store/StandardStore.h"
#include "platform/system/RangeChecksum.h"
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

std::string lowerHex32(std::string text) {
  if (text.size() != 32) return {};
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The MD5 an object's ETag gives, in hex, or "" when the ETag is not one: a
// multipart ETag ("-N"), a weak one, and those of objects encrypted with a
// key the store keeps elsewhere (SSE-KMS, SSE-C), whose ETag is no MD5 of
// the bytes.
std::string etagMd5Of(const VOKHTTPResponse& head) {
  std::string etag = head.valueForHTTPHeaderField("ETag").value_or("");
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  const std::string sse =
      lower(head.valueForHTTPHeaderField("x-amz-server-side-encryption").value_or(""));
  if (sse == "aws:kms" || sse == "aws:kms:dsse") return {};
  if (head.valueForHTTPHeaderField("x-amz-server-side-encryption-customer-algorithm")) return {};
  return lowerHex32(etag);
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
    if (cancelled()) return;
    if (settings_.resumed) {
      settings_.resumed(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes_, 0)), length_);
    }
    reportLocked();
  }
  void head(const VOKHTTPResponsePtr& reply) VOK_EXCLUDES(mutex_) {
    if (!settings_.head) return;
    vok::MutexLock lock(mutex_);
    if (!cancelled()) settings_.head(reply);
  }

 private:
  // Asked under the lock, right before each call: once a cancel is marked,
  // no call of the application's starts, also for a range that was waiting
  // for the lock meanwhile.
  bool cancelled() const { return settings_.cancelled && settings_.cancelled(); }
  void reportLocked() VOK_REQUIRES(mutex_) {
    if (!settings_.progress || length_ == 0 || cancelled()) return;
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
  enum class End { done, failed, afresh, mismatch };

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
  bool stopped() const { return failed_.load(std::memory_order_acquire) || cancelled(); }
  bool cancelled() const { return settings_.cancelled && settings_.cancelled(); }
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
  bool learn(std::uint64_t length, const VOKHTTPResponse& head, bool whole, VOKErrorPtr& error) {
    object_.bucket = settings_.bucket;
    object_.key = settings_.key;
    object_.length = length;
    object_.etag = head.valueForHTTPHeaderField("ETag").value_or("");
    object_.etagMd5 = etagMd5Of(head);
    if (!settings_.metaMd5Header.empty()) {
      object_.metaMd5 =
          lowerHex32(head.valueForHTTPHeaderField(settings_.metaMd5Header).value_or(""));
    }
    whole_ = whole;
    progress_.begin(length, 0);
    if (settings_.verify) digest_ = std::make_unique<PrefixDigest>(file_, length);
    return file_.resize(length, error);
  }
  const std::string& etag() const { return object_.etag; }
  std::uint64_t length() const { return object_.length; }
  // Bytes [begin, end) of the object are in the partial file.
  void wrote(std::uint64_t begin, std::uint64_t end) {
    if (digest_) digest_->written(begin, end);
  }
  // Range `index` is in the partial file with bytes of `checksum`: recorded
  // once its bytes would survive a crash (when ranges are kept at all). The
  // first range of a new run is recorded by the run itself, once it knows
  // whether ranges are kept.
  bool rangeDone(std::uint64_t index, const std::string& checksum, bool first, VOKErrorPtr& error) {
    if (first) {
      firstChecksum_ = checksum;
      return true;
    }
    return !keeping_ || (file_.syncData(error) && record_.keepRange(index, checksum, error));
  }
  vok::platform::DownloadFile& file() { return file_; }
  Progress& progress() { return progress_; }

 private:
  bool fetchFirst();
  // Ranges first .. first + count - 1, in one request.
  bool fetchSpan(std::uint64_t first, std::uint64_t count);
  void fetchAll(const std::vector<std::uint64_t>& missing);
  // The kept record when it is of this object and its partial file;
  // nullopt (the record dropped) otherwise.
  std::optional<DownloadRecord::Kept> keptOfThisDownload(VOKErrorPtr& error);
  // Drops from `kept` the ranges whose bytes in the partial file no longer
  // have their recorded checksum; false when the file cannot be read or
  // the download was cancelled.
  bool checkKeptRanges(DownloadRecord::Kept& kept, VOKErrorPtr& error);
  // The end check of the whole file against the object's MD5s.
  End checkDigest();
  std::uint64_t rangeLength(std::uint64_t index) const {
    return std::min(kDownloadRangeSize, object_.length - index * kDownloadRangeSize);
  }

  const ResumableDownloadSettings& settings_;
  DownloadRecord& record_;
  vok::platform::DownloadFile& file_;
  const std::string partialPath_;
  Progress& progress_;

  DownloadRecord::Object object_;
  std::string firstChecksum_;
  std::unique_ptr<PrefixDigest> digest_;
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
// consecutive ranges, each kept as soon as its last byte is written (with
// the checksum of its bytes as they came), so a long reply is resumable
// range by range. The first range of a new run (`first`) learns the object;
// the others check their reply against it. Every reply is held to what was
// asked: its start, its length, the object's ETag and total.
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
    checksum_.reset();
    nextToKeep_ = begin_ / kDownloadRangeSize;
    if (run_.stopped()) {
      error = badReply("stopped");
      return true;
    }
    if (first_ && status != kPartialContent) {
      // The whole object in one reply: taken as it is.
      if (head->expectedContentLength() < 0) {
        error = badReply("the reply to a ranged download gives no length");
        return true;
      }
      length_ = static_cast<std::uint64_t>(head->expectedContentLength());
      run_.learn(length_, *head, true, error);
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
      const std::uint64_t asked = std::min(length_, range->total);
      if (range->length() != asked) {
        error = badReply("the first range of the download came back with " +
                         std::to_string(range->length()) + " bytes, not the " +
                         std::to_string(asked) + " asked for");
        return true;
      }
      length_ = range->length();
      run_.learn(range->total, *head, false, error);
      return true;
    }
    const std::string etag = head->valueForHTTPHeaderField("ETag").value_or("");
    if (etag != run_.etag() || range->total != run_.length()) {
      if (run_.mayGoAfresh()) {
        // A store that ignores If-Match answers for the object as it is now.
        run_.goAfresh();
        error = badReply("the object is not the one whose ranges were kept");
        return true;
      }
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
    const std::uint64_t at = begin_ + written_;
    if (!run_.file().writeAt(at, bytes, length, error)) return error;
    written_ += length;
    run_.progress().wrote(static_cast<std::int64_t>(length));
    run_.wrote(at, at + length);
    // Each range's checksum from its own bytes; a piece may end one range
    // and begin the next. A repeated send rewrites ranges already kept with
    // the same bytes.
    const std::uint64_t end = begin_ + length_;
    std::uint64_t offset = at;
    while (offset < at + length) {
      const std::uint64_t rangeEnd = std::min((nextToKeep_ + 1) * kDownloadRangeSize, end);
      const std::uint64_t take = std::min(rangeEnd, at + length) - offset;
      checksum_.update(bytes + (offset - at), static_cast<std::size_t>(take));
      offset += take;
      if (offset == rangeEnd) {
        if (!run_.rangeDone(nextToKeep_, checksum_.hex(), first_, error)) return error;
        checksum_.reset();
        ++nextToKeep_;
      }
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
  std::uint64_t nextToKeep_;  // the range of the span being written
  vok::platform::RangeChecksum checksum_;
};

std::optional<DownloadRecord::Kept> Run::keptOfThisDownload(VOKErrorPtr& error) {
  bool found = false;
  auto kept = record_.kept(found, error);
  if (error) return std::nullopt;
  if (found && !kept) {
    if (logging()) {
      VOKLog::LogD("the kept download to " + partialPath_ +
                   " is of another form: dropped with its partial file");
    }
    record_.clear();
    return std::nullopt;
  }
  if (!kept) return std::nullopt;
  const auto& object = kept->object;
  const char* reason = nullptr;
  if (object.bucket != settings_.bucket || object.key != settings_.key) {
    reason = "is of another object";
  } else if (kept->rangeSize != kDownloadRangeSize || object.length <= kDownloadRangeSize ||
             object.etag.empty()) {
    reason = "was made otherwise";
  } else {
    const auto size = file_.size(error);
    if (!size) return std::nullopt;
    if (*size != object.length) reason = "has a partial file that is missing or of another size";
  }
  if (reason != nullptr) {
    if (logging()) {
      VOKLog::LogD("the kept download to " + partialPath_ + " " + reason +
                   ": the download starts afresh");
    }
    record_.clear();
    return std::nullopt;
  }
  return kept;
}

bool Run::checkKeptRanges(DownloadRecord::Kept& kept, VOKErrorPtr& error) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  object_ = kept.object;
  std::vector<std::uint8_t> piece(kPiece);
  for (auto it = kept.ranges.begin(); it != kept.ranges.end();) {
    const auto& [index, recorded] = *it;
    if (cancelled()) {
      error = cancelledError();
      return false;
    }
    const std::uint64_t begin = index * kDownloadRangeSize;
    const std::uint64_t length = rangeLength(index);
    vok::platform::RangeChecksum checksum;
    bool readable = !recorded.empty();
    for (std::uint64_t at = 0; readable && at < length;) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - at));
      if (!file_.readAt(begin + at, piece.data(), size, error)) return false;
      checksum.update(piece.data(), size);
      at += size;
    }
    if (readable && checksum.hex() == recorded) {
      ++it;
      continue;
    }
    if (logging()) {
      VOKLog::LogD("range " + std::to_string(index) + " of " + partialPath_ +
                   " does not hold the bytes kept: it is fetched again");
    }
    it = kept.ranges.erase(it);
  }
  return true;
}

Run::End Run::checkDigest() {
  if (!digest_) return End::done;
  VOKErrorPtr error;
  const auto md5 = digest_->finish(error);
  if (!md5) {
    fail(error);
    return End::failed;
  }
  const std::string* expected = nullptr;
  std::string what;
  if (!object_.etagMd5.empty() && *md5 != object_.etagMd5) {
    expected = &object_.etagMd5;
    what = "its ETag";
  } else if (!object_.metaMd5.empty() && *md5 != object_.metaMd5) {
    expected = &object_.metaMd5;
    what = settings_.metaMd5Header;
  }
  if (expected == nullptr) {
    if (logging() && object_.etagMd5.empty() && object_.metaMd5.empty()) {
      VOKLog::LogD("the object gives no MD5 of its bytes: the download to " + partialPath_ +
                   " is not checked whole");
    }
    return End::done;
  }
  fail(vok::core::makeClientError(VOK_CLIENT_ERROR_BAD_REPLY,
                                  "the downloaded bytes are not the object's: their MD5 " + *md5 +
                                      " differs from " + *expected + " (" + what + ")"));
  return End::mismatch;
}

Run::End Run::run() {
  VOKErrorPtr error;
  auto kept = keptOfThisDownload(error);
  if (!error && kept && !checkKeptRanges(*kept, error) && !error) error = cancelledError();
  if (error) {
    fail(error);
    return End::failed;
  }

  std::vector<std::uint64_t> missing;
  if (kept) {
    resumed_ = true;
    keeping_ = true;
    object_ = kept->object;
    const std::uint64_t count = (object_.length + kDownloadRangeSize - 1) / kDownloadRangeSize;
    std::uint64_t bytes = 0;
    if (settings_.verify) digest_ = std::make_unique<PrefixDigest>(file_, object_.length);
    for (std::uint64_t index = 0; index < count; ++index) {
      if (kept->ranges.count(index) != 0) {
        bytes += rangeLength(index);
        wrote(index * kDownloadRangeSize, index * kDownloadRangeSize + rangeLength(index));
      } else {
        missing.push_back(index);
      }
    }
    if (logging()) {
      VOKLog::LogD("resuming the download to " + partialPath_ + ": " +
                   std::to_string(kept->ranges.size()) + " of " + std::to_string(count) +
                   " ranges kept");
    }
    progress_.begin(object_.length, bytes);
    // Nothing to ask the service: the kept bytes are the object.
    if (missing.empty()) confirm();
  } else {
    if (!file_.resize(0, error)) {
      fail(error);
      return End::failed;
    }
    if (!fetchFirst()) return End::failed;
    if (whole_ || empty_ || object_.length <= kDownloadRangeSize) return checkDigest();
    if (object_.etag.empty()) {
      // Nothing to check a later run's ranges against.
      if (logging())
        VOKLog::LogD("the object has no ETag: the ranges of its download are not kept");
    } else {
      keeping_ = true;
      if (!record_.start(object_, partialPath_, kDownloadRangeSize, error) ||
          !file_.syncData(error) || !record_.keepRange(0, firstChecksum_, error)) {
        fail(error);
        return End::failed;
      }
    }
    const std::uint64_t count = (object_.length + kDownloadRangeSize - 1) / kDownloadRangeSize;
    for (std::uint64_t index = 1; index < count; ++index) missing.push_back(index);
  }

  fetchAll(missing);
  if (afresh_.load(std::memory_order_acquire)) return End::afresh;
  if (cancelled()) {
    // Whatever a range stopped with, the cancel is the reason.
    vok::MutexLock lock(mutex_);
    firstError_ = cancelledError();
    return End::failed;
  }
  if (failed_.load(std::memory_order_acquire)) return End::failed;
  return checkDigest();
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
  if (cancelled()) error = cancelledError();
  if (error) {
    fail(error);
    return false;
  }
  return true;
}

bool Run::fetchSpan(std::uint64_t first, std::uint64_t count) {
  const std::uint64_t begin = first * kDownloadRangeSize;
  const std::uint64_t end = std::min((first + count) * kDownloadRangeSize, object_.length);
  const std::uint64_t length = end - begin;
  RangeSink sink(*this, begin, length, false);
  const VOKRange range(static_cast<std::int64_t>(begin),
                       static_cast<std::int64_t>(begin + length - 1));
  VOKURLRequest request = settings_.request(&range);
  VOKErrorPtr error = request.refusal();
  if (!error && !object_.etag.empty()) request.setValue(object_.etag, "If-Match");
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
  vok::platform::Env& env = settings.env ? *settings.env : *vok::platform::Env::standard();
  auto store = env.store();
  VOKErrorPtr error;
  if (!store->synchronize(error)) return error;
  auto file = vok::platform::DownloadFile::openPartial(settings.target, error, env);
  if (!file) return error;
  // The file is named by what it is, not by how its path is spelled: two
  // spellings of one file share the record and the lock.
  const auto folder = file->folderIdentity(error);
  if (!folder) return error;
  DownloadRecord record(store, *folder, file->name());
  bool busy = false;
  const auto lock = vok::platform::RecordLock::tryLock(*store, record.lockName(), busy, error);
  if (!lock) {
    if (!busy) return error;
    return vok::core::makeClientError(
        VOK_CLIENT_ERROR_BUSY, "another download to this file is in progress: " + settings.target);
  }
  if (DownloadRecord::dropEarlierForm(*store, settings.bucket, settings.key, absolute) &&
      logging()) {
    VOKLog::LogD("the kept download to " + settings.target +
                 " is of an earlier form: dropped with its partial file");
  }
  const std::string partialPath = vok::platform::DownloadFile::partialPathOf(absolute);

  Progress progress(settings);
  // Afresh at most once in one call: a second fresh run would meet the same.
  bool afresh = false;
  for (;;) {
    Run run(settings, record, *file, partialPath, progress);
    const Run::End end = run.run();
    if ((end == Run::End::afresh || end == Run::End::mismatch) && !afresh) {
      if (logging()) {
        VOKLog::LogD(end == Run::End::afresh
                         ? "the object is not the one whose ranges were kept in " + partialPath +
                               ": the download starts afresh"
                         : run.error()->description() + ": the download starts afresh");
      }
      afresh = true;
      record.clear();
      continue;
    }
    if (end == Run::End::mismatch) {
      // Bytes that are not the object's are worth nothing to a later run.
      record.clear();
      file->discard();
      return run.error();
    }
    if (end != Run::End::done) {
      error = run.error();
      if (end == Run::End::afresh) {
        error = badReply("the object changed again while its download started afresh");
      }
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
