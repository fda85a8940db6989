#pragma once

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

 private:
  void copy(ServiceCall& c, const std::string& source);

  ObjectStore& store_;
  const BucketTable& buckets_;
  const Authenticator& auth_;
  const ServiceClock& clock_;
};

}  // namespace vok::emulator
