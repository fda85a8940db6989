// The plan of a download of a whole object in ranges of kDownloadRangeSize
// into one file (a DownloadFile), on a TransferRun. The first range's reply
// head gives the object's size and ETag; the other ranges start then, while
// the first range's body still comes, each on a connection of its own, and
// every reply is held to the range asked for, the ETag and the total. With
// a record (the resumable download) each range is kept once its bytes are
// durable, a later run goes on from the kept ranges (asking If-Match), and
// the whole file's MD5 is checked at the end.
//
// Threads: execute() blocks its caller; the sinks run on the run's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/DownloadRecord.h"
#include "files/PrefixDigest.h"
#include "files/RangedDownload.h"
#include "files/ResumableDownload.h"
#include "files/TransferRun.h"
#include "platform/files/DownloadFile.h"
#include "vok/VOKHTTPResponse.h"
#include "vok/VOKThreadSafety.h"

namespace vok::files {

// How the two downloads in ranges differ on the wire and in the store.
struct RangesMode {
  // Where ranges are kept for a later run; nullptr keeps nothing.
  DownloadRecord* record = nullptr;
  // The ranges after the first ask "If-Match: ETAG".
  bool ifMatch = false;
  // The head callback sees every range's reply head, not the first only.
  bool headOfEveryRange = false;
  // A refused first range (416: an empty object) is repeated as any failed
  // send before the object is fetched whole.
  bool refusedFirstRepeats = false;
};

class RangesPlan final : public TransferPlan {
 public:
  enum class End { done, failed, afresh, mismatch };

  RangesPlan(const ResumableDownloadSettings& settings, RangesMode mode, TransferRun& run,
             vok::platform::DownloadFile& file, std::string partialPath);

  End execute();
  VOKErrorPtr error() { return run_.firstError(); }
  // Whether ranges of this run are kept for a later one.
  bool keeping() const { return keeping_.load() && keptAny_.load(); }
  // Whether a record was begun (it is cleared when nothing came of it).
  bool recordBegun() const { return keeping_.load(); }

  TransferStep next() override VOK_EXCLUDES(mutex_);
  bool perform(const TransferStep& step) override;

  // --- for the ranges' sinks (RangeSink) ---
  TransferRun& run() { return run_; }
  vok::platform::DownloadFile& file() { return file_; }
  bool keepsChecksums() const { return mode_.record != nullptr; }
  bool stopped() const { return run_.stopped(); }
  void head(const VOKHTTPResponsePtr& reply, bool first);
  void markEmpty() { empty_ = true; }
  bool repeatsRefusedFirst() const { return mode_.refusedFirstRepeats; }
  // A kept run whose first reply says the object is not the one kept.
  bool mayGoAfresh() const { return resumed_ && !confirmed_.load(std::memory_order_acquire); }
  void goAfresh() { afresh_.store(true, std::memory_order_release); }
  void confirm();
  bool known() const { return known_.load(std::memory_order_acquire); }
  // What the first range's head told of a new run; the other ranges start.
  bool learn(std::uint64_t length, const VOKHTTPResponse& head, bool whole, VOKErrorPtr& error);
  const std::string& etag() const { return object_.etag; }
  std::uint64_t length() const { return object_.length; }
  // Bytes [begin, end) of the object are in the file.
  void wrote(std::uint64_t begin, std::uint64_t end) {
    if (digest_) digest_->written(begin, end);
  }
  // Range `index` is in the file with bytes of `checksum`: recorded once
  // they would survive a crash (when ranges are kept at all).
  bool rangeDone(std::uint64_t index, const std::string& checksum, VOKErrorPtr& error);

 private:
  bool fetchFirst();
  // Ranges first .. first + count - 1, in one request.
  bool fetchSpan(std::uint64_t first, std::uint64_t count);
  // The ranges still to fetch, as spans: one request each.
  void planSpans(const std::vector<std::uint64_t>& missing) VOK_EXCLUDES(mutex_);
  void resumeFrom(const DownloadRecord::Kept& kept);
  // The record of a new run, when it keeps ranges (`more` of them to come).
  bool startRecord(bool more, VOKErrorPtr& error);
  std::optional<DownloadRecord::Kept> keptOfThisDownload(VOKErrorPtr& error);
  bool checkKeptRanges(DownloadRecord::Kept& kept, VOKErrorPtr& error);
  End checkDigest();
  std::uint64_t rangeLength(std::uint64_t index) const;
  std::uint64_t rangeCount() const;

  const ResumableDownloadSettings& settings_;
  const RangesMode mode_;
  TransferRun& run_;
  vok::platform::DownloadFile& file_;
  const std::string partialPath_;

  // Set before any range but the first starts, read-only afterwards.
  DownloadRecord::Object object_;
  std::unique_ptr<PrefixDigest> digest_;
  bool resumed_ = false;
  bool whole_ = false;
  std::atomic<bool> empty_{false};
  std::atomic<bool> keeping_{false};
  std::atomic<bool> keptAny_{false};
  std::atomic<bool> known_{false};
  std::atomic<bool> confirmed_{false};
  std::atomic<bool> afresh_{false};

  vok::Mutex mutex_;
  bool firstPending_ VOK_GUARDED_BY(mutex_) = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans_ VOK_GUARDED_BY(mutex_);
  std::size_t nextSpan_ VOK_GUARDED_BY(mutex_) = 0;
};

// The error of a download ended by cancel().
VOKErrorPtr downloadCancelled();
VOKErrorPtr badReply(std::string message);
bool logging();

}  // namespace vok::files
