#include "vok/VOKBucket.h"

#include "vok/VOKClient.h"

std::shared_ptr<VOKBucket> VOKBucket::initWithBucket(std::string bucketName) {
  std::shared_ptr<VOKBucket> bucket(new VOKBucket());
  bucket->bucketName_ = std::move(bucketName);
  // A snapshot of the client's defaults: later changes reach only later buckets.
  auto client = VOKClient::sharedInstanceManage();
  bucket->vokHostId_ = client->globalDefaultBucketHostId();
  bucket->acl_ = client->globalDefaultBucketAcl();
  bucket->generateToken_ = client->generateToken();
  return bucket;
}

std::int32_t VOKBucket::acl() const {
  std::lock_guard lock(mutex_);
  return acl_;
}
void VOKBucket::setAcl(std::int32_t acl) {
  std::lock_guard lock(mutex_);
  acl_ = acl;
}
std::string VOKBucket::bucketName() const {
  std::lock_guard lock(mutex_);
  return bucketName_;
}
void VOKBucket::setBucketName(std::string name) {
  std::lock_guard lock(mutex_);
  bucketName_ = std::move(name);
}
std::string VOKBucket::vokHostId() const {
  std::lock_guard lock(mutex_);
  return vokHostId_;
}
void VOKBucket::setVokHostId(std::string hostId) {
  std::lock_guard lock(mutex_);
  vokHostId_ = std::move(hostId);
}
TokenCallback VOKBucket::generateToken() const {
  std::lock_guard lock(mutex_);
  return generateToken_;
}
void VOKBucket::setGenerateToken(TokenCallback generator) {
  std::lock_guard lock(mutex_);
  generateToken_ = std::move(generator);
}
