#include "emulator/BucketTable.h"

namespace vok::emulator {

BucketTable::BucketTable(const EmulatorOptions& options, SysSeconds started)
    : createOnFirstUse_(options.createBucketsOnFirstUse),
      defaultAccess_(options.defaultAccess),
      started_(started) {
  for (const auto& [name, access] : options.buckets)
    buckets_.emplace(name, Bucket{access, started});
}

void BucketTable::set(const std::string& bucket, BucketAccess access) {
  vok::MutexLock lock(mutex_);
  auto [it, made] = buckets_.emplace(bucket, Bucket{access, started_});
  if (!made) it->second.access = access;
}

std::optional<BucketAccess> BucketTable::accessOf(const std::string& bucket) const {
  vok::MutexLock lock(mutex_);
  const auto it = buckets_.find(bucket);
  if (it != buckets_.end()) return it->second.access;
  if (createOnFirstUse_) return defaultAccess_;
  return std::nullopt;
}

bool BucketTable::exists(const std::string& bucket) const {
  vok::MutexLock lock(mutex_);
  return buckets_.count(bucket) != 0;
}

void BucketTable::ensure(const std::string& bucket, SysSeconds now) {
  vok::MutexLock lock(mutex_);
  buckets_.emplace(bucket, Bucket{defaultAccess_, now});
}

bool BucketTable::create(const std::string& bucket, SysSeconds now,
                         std::optional<BucketAccess> access) {
  vok::MutexLock lock(mutex_);
  return buckets_.emplace(bucket, Bucket{access.value_or(defaultAccess_), now}).second;
}

bool BucketTable::remove(const std::string& bucket) {
  vok::MutexLock lock(mutex_);
  return buckets_.erase(bucket) != 0;
}

std::vector<BucketTable::Summary> BucketTable::list() const {
  vok::MutexLock lock(mutex_);
  std::vector<Summary> out;
  out.reserve(buckets_.size());
  for (const auto& [name, b] : buckets_) out.push_back({name, b.created});
  return out;
}

}  // namespace vok::emulator
