#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emulator/EmulatorOptions.h"
#include "emulator/HTTPDate.h"
#include "vok/VOKThreadSafety.h"

namespace vok::emulator {

// The buckets, their access levels and when they were made; buckets may be
// made on first use.
class BucketTable {
 public:
  BucketTable(const EmulatorOptions& options, SysSeconds started);

  void set(const std::string& bucket, BucketAccess access);
  // nullopt: no such bucket (and none is made on first use).
  std::optional<BucketAccess> accessOf(const std::string& bucket) const;
  // Whether the bucket has been made (configured, created or used).
  bool exists(const std::string& bucket) const;
  // Makes the bucket with the default level unless it exists.
  void ensure(const std::string& bucket, SysSeconds now);
  // Makes the bucket, with the default level unless one is given; false
  // when it existed already.
  bool create(const std::string& bucket, SysSeconds now,
              std::optional<BucketAccess> access = std::nullopt);
  // false when there was no such bucket.
  bool remove(const std::string& bucket);
  bool createsOnFirstUse() const { return createOnFirstUse_; }
  BucketAccess defaultAccess() const { return defaultAccess_; }

  struct Summary {
    std::string name;
    SysSeconds created{};
  };
  // Every bucket, by name.
  std::vector<Summary> list() const;

 private:
  struct Bucket {
    BucketAccess access;
    SysSeconds created;
  };
  const bool createOnFirstUse_;
  const BucketAccess defaultAccess_;
  const SysSeconds started_;
  mutable vok::Mutex mutex_;
  std::map<std::string, Bucket> buckets_ VOK_GUARDED_BY(mutex_);
};

}  // namespace vok::emulator
