// The record of one part of a multipart upload. A plain value.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vok/VOKTypes.h"

class VOKPart {
 public:
  VOKPart() = default;
  VOKPart(std::string partNumber, std::string etag)
      : partNumber_(std::move(partNumber)), etag_(std::move(etag)) {}

  // The part's number in decimal, "1" for the first part.
  const std::string& partNumber() const { return partNumber_; }
  void setPartNumber(std::string v) { partNumber_ = std::move(v); }
  // The ETag the service returned for the part, exactly as the reply gave it.
  const std::string& etag() const { return etag_; }
  void setEtag(std::string v) { etag_ = std::move(v); }
  // Settable; the upload never fills it.
  const VOKBufferPtr& partData() const { return partData_; }
  void setPartData(VOKBufferPtr v) { partData_ = std::move(v); }

 private:
  std::string partNumber_;
  std::string etag_;
  VOKBufferPtr partData_;
};
