// Listing replies take any bytes: reading one never crashes, gives exactly
// one of a page and an error, and a page that says it is truncated always
// names where the next one starts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "objects/ListingReply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = VOKBuffer::make(data, size);
  VOKErrorPtr error;
  const auto objects = vok::objects::readObjectListing(body, error);
  if (objects.has_value() == (error != nullptr)) std::abort();
  if (objects && objects->isTruncated && objects->nextContinuationToken.empty()) std::abort();
  const auto uploads = vok::objects::readUploadListing(body, error);
  if (uploads.has_value() == (error != nullptr)) std::abort();
  if (uploads && uploads->isTruncated && uploads->nextKeyMarker.empty()) std::abort();
  return 0;
}
