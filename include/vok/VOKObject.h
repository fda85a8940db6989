// The base of every object handle: bucket, key, content type, service-header
// map and byte range, and the construction of every signed request.
//
// Every handle has a client (the shared one unless setClient gave another):
// its settings (scheme, addressing style, CA file, time limits, User-Agent,
// service profile) go into every request and resource URL of the handle, and
// its queue runs the handle's queued operations.
//
// Threads. Several queued operations may use one handle at once, and a copy
// changes the metadata map on its worker thread, so all fields live behind one
// small lock of the handle. snapshot() returns all fields as they stood at one
// moment, every request is built from one snapshot, and fields that are read
// and written together (a metadata entry, a range with its flag) change in one
// locked step (locked().with). No application code runs under the lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vok/VOKBucket.h"
#include "vok/VOKRange.h"
#include "vok/VOKThreadSafety.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

class VOKClient;
namespace vok::core {
struct ObjectRequest;
}

class VOKObject : public std::enable_shared_from_this<VOKObject> {
 public:
  // The fields of the base, as one value.
  struct Fields {
    std::optional<std::string> contentType;
    // Replaced whole, never changed in place: a snapshot's range stays as it was.
    std::shared_ptr<const VOKRange> range;
    std::optional<VOKStringMap> metaDictionary;
    std::shared_ptr<VOKBucket> bucket;
    std::string key;
    // Never null.
    std::shared_ptr<VOKClient> client;

    // The bucket's name, empty without a bucket.
    std::string bucketName() const { return bucket ? bucket->bucketName() : std::string(); }
  };

  static std::shared_ptr<VOKObject> initWithBucket(std::shared_ptr<VOKBucket> bucket,
                                                   std::string key);
  virtual ~VOKObject();

  // Builds a complete request: URL, method, Range, Content-Md5,
  // Authorization (when the bucket's level requires it), Date, Content-Type,
  // User-Agent, then the service headers. Body and Content-Length are the
  // caller's. Runs the bucket's token generator on the calling thread.
  //
  // The bucket name must be a host label (letters, digits, "-", ".") and the
  // bucket's host id a host or host:port; otherwise the request is refused
  // (VOKURLRequest::refusal) and every send of it fails without reaching the
  // wire, so a request can never leave for another host. The key may carry a
  // query part after its first "?", which is sent and signed as it stands.
  // Host id, access level and token generator come from one snapshot of the
  // handle's bucket, the settings from the handle's client.
  VOKURLRequest constructRequestWithMethod(const std::string& method, const std::string& md5,
                                           const std::string& contype,
                                           const std::optional<VOKStringMap>& xvokDic,
                                           const std::string& bucket, const std::string& key,
                                           const std::shared_ptr<const VOKRange>& range) const;

  // All fields, taken under the handle's lock at one moment.
  Fields snapshot() const;

  std::optional<std::string> contentType() const;
  void setContentType(std::optional<std::string> v);
  // A copy: changing it does not change the handle.
  std::shared_ptr<VOKRange> range() const;
  // Stores a copy of the range.
  void setRange(const std::shared_ptr<const VOKRange>& v);
  std::optional<VOKStringMap> metaDictionary() const;
  void setMetaDictionary(std::optional<VOKStringMap> v);
  std::shared_ptr<VOKBucket> bucket() const;
  void setBucket(std::shared_ptr<VOKBucket> v);
  std::string key() const;
  void setKey(std::string v);
  // The client whose settings and queue this handle uses; never null.
  std::shared_ptr<VOKClient> client() const;
  // nullptr gives the shared client back.
  void setClient(std::shared_ptr<VOKClient> v);

 protected:
  VOKObject(std::shared_ptr<VOKBucket> bucket, std::string key);

  // The description of a request on this handle: from `fields` (one
  // snapshot of it), one snapshot of its bucket and one of its client.
  vok::core::ObjectRequest describeRequest(const Fields& fields) const;

  // The base fields behind the handle's one lock: every step on them is
  // locked().with(change). Subclasses keep their own fields under the same
  // lock (a vok::LockedBy<Own> reached through locked().with(own, change)).
  // `change` must not call the handle's accessors (the lock is not
  // recursive) or application code.
  vok::Locked<Fields>& locked() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
