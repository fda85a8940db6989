// The part step of one resumable upload under one upload id, as a plan on a
// TransferRun: the parts taken over from the records, then every further
// block of the file sent as a part, each accepted part recorded at once.
// With one part in flight the parts go out one at a time in ascending
// number, all on the upload's thread; with more, that many are on the wire
// at once, each on a helper's connection, and accepted in any order. The
// upload's thread reads each part's block (just ahead of the senders), and
// takes every reply: the progress, the records and the logs stay on it.
// Going on afresh under another id is a new PartLoop, never this one reset.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/TransferRun.h"
#include "files/UploadRun.h"
#include "vok/VOKHTTPResponse.h"
#include "vok/VOKPart.h"
#include "vok/VOKThreadSafety.h"
#include "vok/VOKTypes.h"

namespace vok::files {

class PartLoop final : public TransferPlan {
 public:
  enum class End {
    done,
    failed,
    // The service does not know the upload id, or its request was refused
    // before sending, before any part of this loop was accepted.
    idUnusable,
    // The upload was cancelled.
    cancelled,
  };

  // One part in flight: parts 1 to n of `kept` count as done; a record with
  // a gap keeps only what comes before it, so no part is ever skipped. More
  // in flight: every kept part of the file counts, and exactly the others
  // are sent (gaps included).
  PartLoop(UploadRun& run, const std::optional<VOKStringMap>& kept);

  End run(VOKErrorPtr& error);

  const VOKStringMap& savedPart() const { return savedPart_; }
  // In ascending part number.
  const std::vector<VOKPart>& partList() const { return partList_; }
  // The number of the last part once the end of the file was reached.
  std::uint64_t totalBlockNum() const { return totalBlockNum_; }

  TransferStep next() override;
  bool prepare(const TransferStep& step) override;
  bool perform(const TransferStep& step) override;
  bool finished(const TransferStep& step) override;

 private:
  // One part on the wire: its block, its request, what its send came to.
  struct Flight {
    BlockReader::Block block;
    VOKURLRequest request;
    VOKHTTPResponsePtr response;
    VOKBufferPtr body;
    VOKErrorPtr error;
  };

  // Ends the run with `error` and how it ends.
  bool stop(End end, VOKErrorPtr error);
  // What follows an accepted part: its record, the progress, the logs.
  bool accept(std::int32_t number, const BlockReader::Block& block, const std::string& etag,
              VOKErrorPtr& error);
  // Queues the blocks of the parts to send up to missing_[upTo].
  void readAhead(std::size_t upTo);
  std::uint64_t offsetOf(std::int32_t number) const;
  std::uint64_t sizeOf(std::int32_t number) const;
  Flight& flight(std::int32_t number) VOK_EXCLUDES(mutex_);
  bool fileChanged(VOKErrorPtr& error) const;

  UploadRun& run_;
  VOKStringMap savedPart_;
  std::vector<VOKPart> partList_;
  bool acceptedAny_ = false;
  std::uint64_t acceptedBytes_ = 0;
  // The parts still to send, the next to read and to send among them.
  std::vector<std::int32_t> missing_;
  std::size_t nextToRead_ = 0;
  std::size_t nextToSend_ = 0;
  std::size_t accepted_ = 0;
  std::uint64_t totalBlockNum_ = 0;
  TransferRun* transfer_ = nullptr;
  End end_ = End::done;
  VOKErrorPtr error_;

  vok::Mutex mutex_;
  std::map<std::int32_t, std::unique_ptr<Flight>> flights_ VOK_GUARDED_BY(mutex_);
};

}  // namespace vok::files
