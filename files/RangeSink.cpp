#include "files/RangeSink.h"

#include <algorithm>
#include <string>

#include "files/ContentRange.h"
#include "vok/VOKConstants.h"
#include "vok/VOKHTTPResponse.h"

namespace vok::files {

namespace {

constexpr std::int64_t kOk = 200;
constexpr std::int64_t kPartialContent = 206;
constexpr std::int64_t kPreconditionFailed = 412;
constexpr std::int64_t kRangeNotSatisfiable = 416;

}  // namespace

RangeSink::RangeSink(RangesPlan& plan, std::uint64_t begin, std::uint64_t length, bool first)
    : plan_(plan),
      begin_(begin),
      length_(length),
      first_(first),
      nextToKeep_(begin / kDownloadRangeSize) {}

bool RangeSink::refused(std::int64_t status, VOKErrorPtr& error) {
  if (first_ && status == kRangeNotSatisfiable && begin_ == 0 && length_ > 0 &&
      !plan_.repeatsRefusedFirst()) {
    // An empty object has no first byte to ask for; not worth a repeat.
    plan_.markEmpty();
    error = badReply("the object has no first byte");
    return true;
  }
  if (!first_ && plan_.mayGoAfresh() && (status == kPreconditionFailed || status == kOk)) {
    plan_.goAfresh();
    error = badReply("the object is not the one whose ranges were kept");
    return true;
  }
  if (status == kPreconditionFailed) {
    error = badReply("the object changed during the download (its ETag no longer matches)");
    return true;
  }
  return false;
}

bool RangeSink::takesBody(const VOKHTTPResponsePtr& head, VOKErrorPtr& error) {
  plan_.head(head, first_);
  const std::int64_t status = head->statusCode();
  if (refused(status, error)) return true;
  if (status >= HTTP_BAD_REQUEST) return false;
  // A repeated send writes its range anew.
  plan_.run().moved(-static_cast<std::int64_t>(written_));
  written_ = 0;
  checksum_.reset();
  nextToKeep_ = begin_ / kDownloadRangeSize;
  if (plan_.stopped()) {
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
    if (!plan_.known()) plan_.learn(length_, *head, true, error);
    return true;
  }
  if (status != kPartialContent) {
    error =
        badReply("a range of the download came back whole (status " + std::to_string(status) + ")");
    return true;
  }
  takesRange(*head, error);
  return true;
}

bool RangeSink::takesRange(const VOKHTTPResponse& head, VOKErrorPtr& error) {
  const auto range = parseContentRange(head.valueForHTTPHeaderField("Content-Range").value_or(""));
  if (!range || range->first != begin_) {
    error = badReply("a range of the download came back with another Content-Range");
    return false;
  }
  if (first_) {
    const std::uint64_t asked = std::min(length_, range->total);
    if (range->length() != asked) {
      error = badReply("the first range of the download came back with " +
                       std::to_string(range->length()) + " bytes, not the " +
                       std::to_string(asked) + " asked for");
      return false;
    }
    if (!plan_.known()) {
      length_ = range->length();
      return plan_.learn(range->total, head, false, error);
    }
  }
  const std::string etag = head.valueForHTTPHeaderField("ETag").value_or("");
  if (etag != plan_.etag() || range->total != plan_.length()) {
    if (plan_.mayGoAfresh()) {
      // A store that ignores If-Match answers for the object as it is now.
      plan_.goAfresh();
      error = badReply("the object is not the one whose ranges were kept");
      return false;
    }
    error = badReply("the object changed during the download (its ETag or size differs)");
    return false;
  }
  if (range->length() != length_) {
    error = badReply("a range of the download came back with another length");
    return false;
  }
  plan_.confirm();
  return true;
}

VOKErrorPtr RangeSink::write(const std::uint8_t* bytes, std::size_t length) {
  if (plan_.stopped()) return badReply("stopped");
  if (written_ + length > length_) return badReply("a range of the download ran past its end");
  VOKErrorPtr error;
  const std::uint64_t at = begin_ + written_;
  if (!plan_.file().writeAt(at, bytes, length, error)) return error;
  written_ += length;
  plan_.run().moved(static_cast<std::int64_t>(length));
  plan_.wrote(at, at + length);
  if (!plan_.keepsChecksums()) return nullptr;
  // Each range's checksum from its own bytes; a piece may end one range and
  // begin the next. A repeated send rewrites ranges already kept with the
  // same bytes.
  const std::uint64_t end = begin_ + length_;
  std::uint64_t offset = at;
  while (offset < at + length) {
    const std::uint64_t rangeEnd = std::min((nextToKeep_ + 1) * kDownloadRangeSize, end);
    const std::uint64_t take = std::min(rangeEnd, at + length) - offset;
    checksum_.update(bytes + (offset - at), static_cast<std::size_t>(take));
    offset += take;
    if (offset == rangeEnd) {
      if (!plan_.rangeDone(nextToKeep_, checksum_.hex(), error)) return error;
      checksum_.reset();
      ++nextToKeep_;
    }
  }
  return nullptr;
}

VOKErrorPtr RangeSink::interruption() { return plan_.stopped() ? badReply("stopped") : nullptr; }

}  // namespace vok::files
