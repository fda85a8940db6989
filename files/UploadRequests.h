// Every request of a resumable upload, built in this one place from one
// target: the description of the object's requests (bucket, key, client
// settings) taken once, at the start of the upload, from one snapshot of the
// upload's handle. Only the sub-resource query differs from request to
// request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/ObjectRequest.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::files {

using UploadTarget = vok::core::ObjectRequest;

// POST "?uploads": the object's content type and metadata go with it.
VOKURLRequest initiateRequest(const UploadTarget& target,
                              const std::optional<std::string>& contentType,
                              const std::optional<VOKStringMap>& metaDictionary);
// PUT "?partNumber=N&uploadId=ID" with the block, its Content-Md5 and (under
// V4) its payload hash.
VOKURLRequest partRequest(const UploadTarget& target, const std::string& uploadId,
                          std::int32_t number, const VOKBufferPtr& block, const std::string& md5,
                          const std::string& payloadHash);
// POST "?uploadId=ID" with the part list.
VOKURLRequest completeRequest(const UploadTarget& target, const std::string& uploadId,
                              const VOKBufferPtr& body);
// DELETE "?uploadId=ID": gives up an upload nothing will complete.
VOKURLRequest abortRequest(const UploadTarget& target, const std::string& uploadId);
// HEAD of the object itself.
VOKURLRequest objectHeadRequest(const UploadTarget& target);

}  // namespace vok::files
