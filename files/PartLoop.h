// The part step of one resumable upload under one upload id: the parts
// taken over from the records, then every further block of the file sent as
// a part, one at a time in ascending number, each accepted part recorded at
// once. Going on afresh under another id is a new PartLoop, never this one
// reset.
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
  };

  // Parts 1 to n of `kept` count as done; a record with a gap keeps only
  // what comes before it, so no part is ever skipped.
  PartLoop(UploadRun& run, const std::optional<VOKStringMap>& kept);

  End run(VOKErrorPtr& error);

  const VOKStringMap& savedPart() const { return savedPart_; }
  const std::vector<VOKPart>& partList() const { return partList_; }
  // The number of the last part once the end of the file was reached.
  std::uint64_t totalBlockNum() const { return totalBlockNum_; }

 private:
  End send(const BlockReader::Block& block, VOKErrorPtr& error);
  void request(std::uint64_t offset);

  UploadRun& run_;
  VOKStringMap savedPart_;
  std::vector<VOKPart> partList_;
  std::int32_t number_ = 1;
  std::uint64_t offset_ = 0;
  std::uint64_t requested_ = 0;
  bool acceptedAny_ = false;
  std::uint64_t totalBlockNum_ = 0;
};

}  // namespace vok::files
