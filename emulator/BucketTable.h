#pragma once

#include <map>
#include <optional>
#include <string>

#include "emulator/EmulatorOptions.h"
#include "vok/VOKThreadSafety.h"

namespace vok::emulator {

// The buckets and their access levels; buckets may be made on first use.
class BucketTable {
 public:
  explicit BucketTable(const EmulatorOptions& options);

  void set(const std::string& bucket, BucketAccess access);
  // nullopt: no such bucket.
  std::optional<BucketAccess> accessOf(const std::string& bucket) const;
  // Makes the bucket with the default level unless it exists.
  void ensure(const std::string& bucket);

 private:
  const bool createOnFirstUse_;
  const BucketAccess defaultAccess_;
  mutable vok::Mutex mutex_;
  std::map<std::string, BucketAccess> buckets_ VOK_GUARDED_BY(mutex_);
};

}  // namespace vok::emulator
