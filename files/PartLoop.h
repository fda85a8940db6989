// The part step of one resumable upload under one upload id: the parts
// taken over from the records, then every further block of the file sent as
// a part, each accepted part recorded at once. With one part in flight the
// parts go out one at a time in ascending number by blocking sends; with
// more, that many are on the wire at once, each on its own connection,
// driven by the upload thread's event loop, and accepted in any order.
// Going on afresh under another id is a new PartLoop, never this one reset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/UploadRun.h"
#include "vok/VOKPart.h"
#include "vok/VOKTypes.h"

namespace vok::files {

class PartLoop {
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

 private:
  End runOneAtATime(VOKErrorPtr& error);
  End runInFlight(VOKErrorPtr& error);
  End send(const BlockReader::Block& block, VOKErrorPtr& error);
  // What follows an accepted part: its record, the progress, the logs.
  bool accept(std::int32_t number, const BlockReader::Block& block, const std::string& etag,
              VOKErrorPtr& error);
  void request(std::uint64_t offset);
  bool fileChanged(VOKErrorPtr& error) const;

  UploadRun& run_;
  VOKStringMap savedPart_;
  std::vector<VOKPart> partList_;
  std::int32_t number_ = 1;
  std::uint64_t offset_ = 0;
  std::uint64_t requested_ = 0;
  bool acceptedAny_ = false;
  std::uint64_t acceptedBytes_ = 0;
  // With more than one part in flight: the parts still to send.
  std::vector<std::int32_t> missing_;
  std::uint64_t totalBlockNum_ = 0;
};

}  // namespace vok::files
