// A copy inside the store onto this handle's key, with a metadata
// directive: the copy keeps the source's content type and metadata (Copy) or
// takes new ones (Replace). Under S3-style stores (VOKServiceProfile::S3)
// the directive goes as x-amz-metadata-directive, and a source above the
// part threshold (5 GiB, the most one CopyObject takes) is copied in parts
// with UploadPartCopy: initiate, one ranged part copy per part, complete
// (an abort when a step fails), each part copied only while the source
// still has the ETag it had at the start. Under the vok profile the service's
// copy takes the new content type and metadata with the copy request itself,
// and has no copy in parts.
//
// Every copy first reads the source's metadata (HEAD): its size decides
// between one request and parts, and the result reports it. When the store
// refuses that HEAD (a missing source, say), the copy is sent in one request
// all the same, so that the error comes from the store's error document.
//
// Threads. The blocking form runs on the calling thread and sends each
// request up to three times while a send fails; it clears the error slot on
// entry and fills it exactly when it failed. The queued form returns at
// once, runs the same steps on one worker thread of the handle's client's
// queue with one attempt per request, and calls its callback once on that
// thread. The handle may be dropped right after the queued call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vok/VOKObject.h"
#include "vok/VOKTypes.h"

enum class VOKMetadataDirective {
  Copy,     // the source's content type and metadata
  Replace,  // those of VOKCopyOptions
};

struct VOKCopyOptions {
  VOKMetadataDirective directive = VOKMetadataDirective::Copy;
  // With Replace: the copy's Content-Type and its metadata, each entry
  // under its whole header name ("x-amz-meta-NAME" or "x-vok-meta-NAME"), as
  // VOKData::setMetaKey keeps them. Either one absent keeps the source's.
  std::optional<std::string> contentType{};
  std::optional<VOKStringMap> metaDictionary{};
  // S3-style stores: sources of more bytes than this are copied in parts.
  std::int64_t partThreshold = std::int64_t{5} << 30;
  // The size of each part but the last (5 MiB to 5 GiB); raised when the
  // source would need more than 10,000 parts.
  std::int64_t partSize = std::int64_t{512} << 20;
};

struct VOKCopyResult {
  std::string etag{};        // the copy's, quoted as in an ETag header
  std::int64_t size = 0;     // the source's, as its HEAD said
  std::int32_t parts = 0;    // 0 for a copy in one request
  std::string sourceEtag{};  // as the source's HEAD said
};

using CopyCallback = std::function<void(std::optional<VOKCopyResult>, VOKErrorPtr)>;

class VOKCopy : public VOKObject {
 public:
  // The handle of the copy's target, `key` in `bucket`.
  static std::shared_ptr<VOKCopy> initWithBucket(std::shared_ptr<VOKBucket> bucket,
                                                 std::string key);

  // Copies /sourceBucket/sourceKey onto this handle's key. A part size or
  // threshold out of range is refused before anything is sent.
  std::optional<VOKCopyResult> copyFrom(const std::string& sourceBucket,
                                        const std::string& sourceKey, const VOKCopyOptions& options,
                                        VOKErrorPtr& error);
  void copyFromWithCallback(std::string sourceBucket, std::string sourceKey, VOKCopyOptions options,
                            CopyCallback callback);

 protected:
  VOKCopy(std::shared_ptr<VOKBucket> bucket, std::string key);
};
