#pragma once

#include <string>

#include "emulator/BucketTable.h"
#include "emulator/EmulatorOptions.h"
#include "emulator/MultipartUploads.h"
#include "emulator/ObjectStore.h"
#include "emulator/ServiceCall.h"
#include "emulator/ServiceClock.h"

namespace vok::emulator {

// S3's bucket calls: list, create, head, delete and location. Called once
// routing and authorisation have passed.
class BucketHandlers {
 public:
  BucketHandlers(const EmulatorOptions& options, BucketTable& buckets, const ObjectStore& store,
                 const MultipartUploads& uploads, const ServiceClock& clock)
      : options_(options), buckets_(buckets), store_(store), uploads_(uploads), clock_(clock) {}

  void list(ServiceCall& c);
  void create(ServiceCall& c);
  void head(ServiceCall& c);
  void remove(ServiceCall& c);
  void location(ServiceCall& c);
  // Versioning is never enabled here: an empty configuration.
  void versioning(ServiceCall& c);

 private:
  const EmulatorOptions& options_;
  BucketTable& buckets_;
  const ObjectStore& store_;
  const MultipartUploads& uploads_;
  const ServiceClock& clock_;
};

// The owner every bucket and object has: the emulator has one account.
inline constexpr const char* kOwnerId =
    "75aa57f09aa0c8caeab4f8c24e99d10f8e7faeebf76c078efc7c6caea54ba06a";
inline constexpr const char* kOwnerName = "vok-emulator";

}  // namespace vok::emulator
