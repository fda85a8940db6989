/*
 * Picks the copy-source header name for a service profile and writes the source into a metadata
 * map. Both known names count as a copy source whatever the profile, so one left under the other
 * profile's name does not stay beside the new one.
 */
#include "objects/CopySource.h"

#include <iterator>

#include "core/ObjectKey.h"
#include "types/HeaderName.h"
#include "vok/VOKConstants.h"

namespace vok::objects {

namespace {
constexpr const char* kS3CopySource = "x-amz-copy-source";
}  // namespace

const char* copySourceHeader(VOKServiceProfile profile) {
  return profile == VOKServiceProfile::S3 ? kS3CopySource : HTTP_HEADER_FIELD_COPY_ID;
}

bool isCopySourceHeader(const std::string& name) {
  return vok::types::headerNameEquals(name, HTTP_HEADER_FIELD_COPY_ID) ||
         vok::types::headerNameEquals(name, kS3CopySource);
}

void setCopySource(VOKStringMap& meta, VOKServiceProfile profile, const std::string& bucket,
                   const std::string& key) {
  // Scans the whole map, since both names may be present; erase hands back the next iterator, so
  // the loop never advances from a removed entry.
  for (auto it = meta.begin(); it != meta.end();) {
    it = isCopySourceHeader(it->first) ? meta.erase(it) : std::next(it);
  }
  // Encoded as the key is in a path, and not trimmed: "a " is another key.
  meta[copySourceHeader(profile)] = "/" + bucket + "/" + vok::core::encodeObjectKey(key);
}

}  // namespace vok::objects
