#include "emulator/BucketTable.h"

namespace vok::emulator {

BucketTable::BucketTable(const EmulatorOptions& options)
    : createOnFirstUse_(options.createBucketsOnFirstUse),
      defaultAccess_(options.defaultAccess),
      buckets_(options.buckets) {}

void BucketTable::set(const std::string& bucket, BucketAccess access) {
  vok::MutexLock lock(mutex_);
  buckets_[bucket] = access;
}

std::optional<BucketAccess> BucketTable::accessOf(const std::string& bucket) const {
  vok::MutexLock lock(mutex_);
  const auto it = buckets_.find(bucket);
  if (it != buckets_.end()) return it->second;
  if (createOnFirstUse_) return defaultAccess_;
  return std::nullopt;
}

void BucketTable::ensure(const std::string& bucket) {
  vok::MutexLock lock(mutex_);
  buckets_.emplace(bucket, defaultAccess_);
}

}  // namespace vok::emulator
