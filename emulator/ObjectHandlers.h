#pragma once

#include <optional>
#include <string>

#include "emulator/Authenticator.h"
#include "emulator/BucketTable.h"
#include "emulator/ObjectStore.h"
#include "emulator/ServiceCall.h"
#include "emulator/ServiceClock.h"

namespace vok::emulator {

// Single objects: download (whole or one range), upload, server-side copy
// and delete. Called once routing and authorisation have passed.
class ObjectHandlers {
 public:
  ObjectHandlers(ObjectStore& store, const BucketTable& buckets, const Authenticator& auth,
                 const ServiceClock& clock)
      : store_(store), buckets_(buckets), auth_(auth), clock_(clock) {}

  void get(ServiceCall& c, bool head);
  // A PUT with x-vok-copy-source is a copy.
  void put(ServiceCall& c);
  void remove(ServiceCall& c);
  // GET on a bucket: one page of its objects, by marker (list-type 1) or
  // continuation token and start-after (list-type=2).
  void list(ServiceCall& c);
  // S3's DeleteObjects: POST on a bucket with ?delete.
  void deleteMany(ServiceCall& c);
  // Under the S3 profile: whether the object's canned ACL lets anyone read
  // it.
  bool publicObject(const std::string& bucket, const std::string& key) const;
  // GET with ?tagging: objects here carry no tags.
  void tagging(ServiceCall& c);

  // The object a copy source names ("/BUCKET/KEY", under the S3 profile also
  // "BUCKET/KEY", encoded, with an optional ?versionId), after its bucket
  // and the caller's access to it are checked; nullopt after an error reply.
  std::optional<StoredRecord> copySource(ServiceCall& c, const std::string& source) const;

 private:
  void copy(ServiceCall& c, const std::string& source);

  ObjectStore& store_;
  const BucketTable& buckets_;
  const Authenticator& auth_;
  const ServiceClock& clock_;
};

}  // namespace vok::emulator
