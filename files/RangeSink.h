// The body of one reply of a download in ranges, written at its offset:
// one range, or a span of consecutive ranges, each kept as soon as its last
// byte is written (with the checksum of its bytes as they came, when the
// plan keeps ranges), so a long reply is resumable range by range. The first
// range of a new run (`first`) learns the object; the others check their
// reply against it. Every reply is held to what was asked: its start, its
// length, the object's ETag and total.
//
// Threads: one sink per send, on the run's thread that sends it.
#pragma once

#include <cstdint>

#include "files/RangesPlan.h"
#include "platform/http/HTTPClient.h"
#include "platform/system/RangeChecksum.h"

namespace vok::files {

class RangeSink final : public vok::platform::BodySink {
 public:
  RangeSink(RangesPlan& plan, std::uint64_t begin, std::uint64_t length, bool first);

  bool takesBody(const VOKHTTPResponsePtr& head, VOKErrorPtr& error) override;
  VOKErrorPtr write(const std::uint8_t* bytes, std::size_t length) override;
  VOKErrorPtr interruption() override;

  std::uint64_t length() const { return length_; }
  std::uint64_t written() const { return written_; }

 private:
  // The checks of a 206 reply; false with `error` set when it is refused.
  bool takesRange(const VOKHTTPResponse& head, VOKErrorPtr& error);
  // The checks of a reply that refuses the range; true when taken care of.
  bool refused(std::int64_t status, VOKErrorPtr& error);

  RangesPlan& plan_;
  const std::uint64_t begin_;
  std::uint64_t length_;
  const bool first_;
  std::uint64_t written_ = 0;
  std::uint64_t nextToKeep_;  // the range of the span being written
  vok::platform::RangeChecksum checksum_;
};

}  // namespace vok::files
