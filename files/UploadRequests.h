// Every request of a resumable upload, built in this one place from one
// target: the bucket name and key taken once, at the start of the upload,
// from one snapshot of the object. The handle signs them (its bucket's
// token generator, its client's settings).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vok/VOKObject.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::files {

struct UploadTarget {
  std::string bucketName;
  std::string key;
};

// POST "?uploads": the object's content type and metadata go with it.
VOKURLRequest initiateRequest(const VOKObject& handle, const UploadTarget& target,
                              const std::optional<std::string>& contentType,
                              const std::optional<VOKStringMap>& metaDictionary);
// PUT "?partNumber=N&uploadId=ID" with the block and its Content-Md5.
VOKURLRequest partRequest(const VOKObject& handle, const UploadTarget& target,
                          const std::string& uploadId, std::int32_t number,
                          const VOKBufferPtr& block, const std::string& md5);
// POST "?uploadId=ID" with the part list.
VOKURLRequest completeRequest(const VOKObject& handle, const UploadTarget& target,
                              const std::string& uploadId, const VOKBufferPtr& body);
// DELETE "?uploadId=ID": gives up an upload nothing will complete.
VOKURLRequest abortRequest(const VOKObject& handle, const UploadTarget& target,
                           const std::string& uploadId);
// HEAD of the object itself.
VOKURLRequest objectHeadRequest(const VOKObject& handle, const UploadTarget& target);

}  // namespace vok::files
