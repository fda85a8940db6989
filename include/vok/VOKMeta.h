// The metadata of one object: the reply headers of a HEAD request, as the
// service sent them ("Content-Length", "x-vok-meta-...", "x-vok-request-id"),
// without the body.
//
// Threads. getMeta blocks the calling thread for one attempt (no repeat).
// getWithMetaCallback returns at once; its callback runs once on a worker
// thread of the handle's client's queue: (headers, nullptr) or
// (nullopt, error). A metadata request cannot be cancelled.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vok/VOKObject.h"
#include "vok/VOKTypes.h"

class VOKMeta : public VOKObject {
 public:
  static std::shared_ptr<VOKMeta> initWithBucket(std::shared_ptr<VOKBucket> bucket,
                                                 std::string key);

  // The reply's headers, or nullopt with the error in the slot (a 404 gives
  // code 404 and no service error document, a HEAD reply having no body).
  std::optional<VOKStringMap> getMeta(VOKErrorPtr& error);
  void getWithMetaCallback(MetaCallback callback);
  // The worker: runs the request on the calling thread and turns its event
  // loop until the request has ended.
  void getWithCallback(const MetaCallback& callback);

 protected:
  using VOKObject::VOKObject;

 private:
  // The HEAD of the key, from one snapshot of the handle.
  VOKURLRequest headRequest() const;
};
