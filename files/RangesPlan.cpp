#include "files/RangesPlan.h"

#include <algorithm>

#include "core/RequestTarget.h"
#include "core/RetriedSend.h"
#include "files/RangeSink.h"
#include "vok/VOKConstants.h"
#include "vok/VOKHTTPResponse.h"
#include "vok/VOKLog.h"

namespace vok::files {

namespace {

constexpr std::int64_t kRangeNotSatisfiable = 416;

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string lowerHex32(std::string text) {
  if (text.size() != 32) return {};
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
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

}  // namespace

VOKErrorPtr downloadCancelled() {
  return vok::core::makeClientError(VOK_CLIENT_ERROR_CANCELLED, "the download was cancelled");
}

VOKErrorPtr badReply(std::string message) {
  return vok::core::makeClientError(VOK_CLIENT_ERROR_BAD_REPLY, std::move(message));
}

RangesPlan::RangesPlan(const ResumableDownloadSettings& settings, RangesMode mode, TransferRun& run,
                       vok::platform::DownloadFile& file, std::string partialPath)
    : settings_(settings),
      mode_(mode),
      run_(run),
      file_(file),
      partialPath_(std::move(partialPath)) {}

std::uint64_t RangesPlan::rangeLength(std::uint64_t index) const {
  return std::min(kDownloadRangeSize, object_.length - index * kDownloadRangeSize);
}

std::uint64_t RangesPlan::rangeCount() const {
  return (object_.length + kDownloadRangeSize - 1) / kDownloadRangeSize;
}

RangesPlan::End RangesPlan::execute() {
  VOKErrorPtr error;
  std::optional<DownloadRecord::Kept> kept;
  if (mode_.record != nullptr) {
    kept = keptOfThisDownload(error);
    if (!error && kept && !checkKeptRanges(*kept, error) && !error) error = downloadCancelled();
    if (!error && !kept) file_.resize(0, error);
  }
  if (error) {
    run_.fail(error);
    return End::failed;
  }
  if (kept) {
    resumeFrom(*kept);
  } else {
    vok::MutexLock lock(mutex_);
    firstPending_ = true;
  }
  run_.execute(*this);
  if (afresh_.load(std::memory_order_acquire)) return End::afresh;
  if (run_.cancelled()) {
    // Whatever a range stopped with, the cancel is the reason.
    run_.replaceError(downloadCancelled());
    return End::failed;
  }
  if (run_.failed()) return End::failed;
  return checkDigest();
}

void RangesPlan::resumeFrom(const DownloadRecord::Kept& kept) {
  resumed_ = true;
  keeping_ = true;
  keptAny_ = true;
  object_ = kept.object;
  known_ = true;
  const std::uint64_t count = rangeCount();
  std::uint64_t bytes = 0;
  std::vector<std::uint64_t> missing;
  if (settings_.verify) digest_ = std::make_unique<PrefixDigest>(file_, object_.length);
  for (std::uint64_t index = 0; index < count; ++index) {
    if (kept.ranges.count(index) != 0) {
      bytes += rangeLength(index);
      wrote(index * kDownloadRangeSize, index * kDownloadRangeSize + rangeLength(index));
    } else {
      missing.push_back(index);
    }
  }
  if (logging()) {
    VOKLog::LogD("resuming the download to " + partialPath_ + ": " +
                 std::to_string(kept.ranges.size()) + " of " + std::to_string(count) +
                 " ranges kept");
  }
  run_.begin(object_.length, bytes);
  planSpans(missing);
  // Nothing to ask the service: the kept bytes are the object.
  if (missing.empty()) confirm();
}

void RangesPlan::planSpans(const std::vector<std::uint64_t>& missing) {
  vok::MutexLock lock(mutex_);
  // One range at a time, each gap between kept ranges is one request: a
  // request per range would wait a round trip each. Several at a time, each
  // range is a request of its own, so the connections share the work.
  for (const std::uint64_t index : missing) {
    if (settings_.ranges <= 1 && !spans_.empty() &&
        spans_.back().first + spans_.back().second == index) {
      ++spans_.back().second;
    } else {
      spans_.emplace_back(index, 1);
    }
  }
}

TransferStep RangesPlan::next() {
  vok::MutexLock lock(mutex_);
  if (firstPending_) {
    firstPending_ = false;
    return {.kind = TransferStep::Kind::send, .index = 0, .count = 0};
  }
  if (afresh_.load(std::memory_order_acquire)) return {};
  if (nextSpan_ < spans_.size()) {
    const auto [index, count] = spans_[nextSpan_++];
    return {.kind = TransferStep::Kind::send, .index = index, .count = count};
  }
  // Until the first range's head has come, the others are not known.
  if (!known()) return {.kind = TransferStep::Kind::wait};
  return {};
}

bool RangesPlan::perform(const TransferStep& step) {
  return step.count == 0 ? fetchFirst() : fetchSpan(step.index, step.count);
}

void RangesPlan::head(const VOKHTTPResponsePtr& reply, bool first) {
  if (!settings_.head || !(first || mode_.headOfEveryRange)) return;
  run_.say([&](std::uint64_t, std::uint64_t) { settings_.head(reply); });
}

void RangesPlan::confirm() {
  if (!resumed_ || confirmed_.exchange(true, std::memory_order_acq_rel)) return;
  run_.say(
      [&](std::uint64_t bytes, std::uint64_t length) {
        if (settings_.resumed) settings_.resumed(bytes, length);
      },
      true);
}

bool RangesPlan::learn(std::uint64_t length, const VOKHTTPResponse& head, bool whole,
                       VOKErrorPtr& error) {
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
  run_.begin(length, 0);
  if (settings_.verify) digest_ = std::make_unique<PrefixDigest>(file_, length);
  const bool more = !whole && length > kDownloadRangeSize;
  const bool ok =
      mode_.record == nullptr || (file_.resize(length, error) && startRecord(more, error));
  std::vector<std::uint64_t> missing;
  for (std::uint64_t index = 1; ok && more && index < rangeCount(); ++index) {
    missing.push_back(index);
  }
  planSpans(missing);
  known_.store(true, std::memory_order_release);
  run_.wake();
  return ok;
}

bool RangesPlan::startRecord(bool more, VOKErrorPtr& error) {
  if (!more) return true;
  if (object_.etag.empty()) {
    // Nothing to check a later run's ranges against.
    if (logging()) VOKLog::LogD("the object has no ETag: the ranges of its download are not kept");
    return true;
  }
  if (!mode_.record->start(object_, partialPath_, kDownloadRangeSize, error)) return false;
  keeping_ = true;
  return true;
}

bool RangesPlan::rangeDone(std::uint64_t index, const std::string& checksum, VOKErrorPtr& error) {
  if (!keeping_.load()) return true;
  if (!file_.syncData(error) || !mode_.record->keepRange(index, checksum, error)) return false;
  keptAny_ = true;
  return true;
}

bool RangesPlan::fetchFirst() {
  RangeSink first(*this, 0, kDownloadRangeSize, true);
  const VOKRange range(0, static_cast<std::int64_t>(kDownloadRangeSize - 1));
  const VOKURLRequest request = settings_.request(&range);
  VOKErrorPtr error = request.refusal();
  VOKHTTPResponsePtr response;
  if (!error) vok::core::sendWithRetries(request, response, error, {}, &first);
  if (error && mode_.refusedFirstRepeats && response &&
      response->statusCode() == kRangeNotSatisfiable) {
    markEmpty();
  }
  if (empty_) {
    // An empty object has no first byte to ask for: fetched whole.
    RangeSink whole(*this, 0, 0, true);
    const VOKURLRequest plain = settings_.request(nullptr);
    error = plain.refusal();
    if (!error) vok::core::sendWithRetries(plain, response, error, {}, &whole);
    if (!error && whole.written() != whole.length()) error = badReply("the download ended short");
    if (!error && whole.length() != 0) error = badReply("the object changed during the download");
  } else if (!error && first.written() != first.length()) {
    error = badReply("the first range of the download ended short");
  }
  if (error) {
    run_.fail(std::move(error));
    return false;
  }
  return true;
}

bool RangesPlan::fetchSpan(std::uint64_t first, std::uint64_t count) {
  const std::uint64_t begin = first * kDownloadRangeSize;
  const std::uint64_t end = std::min((first + count) * kDownloadRangeSize, object_.length);
  const std::uint64_t length = end - begin;
  RangeSink sink(*this, begin, length, false);
  const VOKRange range(static_cast<std::int64_t>(begin),
                       static_cast<std::int64_t>(begin + length - 1));
  VOKURLRequest request = settings_.request(&range);
  VOKErrorPtr error = request.refusal();
  if (!error && mode_.ifMatch && !object_.etag.empty()) request.setValue(object_.etag, "If-Match");
  VOKHTTPResponsePtr response;
  if (!error) vok::core::sendWithRetries(request, response, error, {}, &sink);
  if (!error && sink.written() != length) {
    error = badReply("a range of the download ended short: " + std::to_string(sink.written()) +
                     " of " + std::to_string(length) + " bytes");
  }
  if (error) {
    run_.fail(std::move(error));
    return false;
  }
  return true;
}

}  // namespace vok::files
