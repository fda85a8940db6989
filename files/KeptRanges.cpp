// What a download in ranges trusts of an earlier run, and the end check of
// the whole file: the parts of RangesPlan that read back what was written.
#include <vector>

#include "core/RequestTarget.h"
#include "files/RangesPlan.h"
#include "platform/system/RangeChecksum.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"

namespace vok::files {

std::optional<DownloadRecord::Kept> RangesPlan::keptOfThisDownload(VOKErrorPtr& error) {
  DownloadRecord& record = *mode_.record;
  bool found = false;
  auto kept = record.kept(found, error);
  if (error) return std::nullopt;
  if (found && !kept) {
    if (logging()) {
      VOKLog::LogD("the kept download to " + partialPath_ +
                   " is of another form: dropped with its partial file");
    }
    record.clear();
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
    record.clear();
    return std::nullopt;
  }
  return kept;
}

bool RangesPlan::checkKeptRanges(DownloadRecord::Kept& kept, VOKErrorPtr& error) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  object_ = kept.object;
  std::vector<std::uint8_t> piece(kPiece);
  for (auto it = kept.ranges.begin(); it != kept.ranges.end();) {
    const auto& [index, recorded] = *it;
    if (run_.cancelled()) {
      error = downloadCancelled();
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

RangesPlan::End RangesPlan::checkDigest() {
  if (!digest_) return End::done;
  VOKErrorPtr error;
  const auto md5 = digest_->finish(error);
  if (!md5) {
    run_.fail(error);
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
  run_.fail(vok::core::makeClientError(
      VOK_CLIENT_ERROR_BAD_REPLY, "the downloaded bytes are not the object's: their MD5 " + *md5 +
                                      " differs from " + *expected + " (" + what + ")"));
  return End::mismatch;
}

}  // namespace vok::files
