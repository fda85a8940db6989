#include "vok/VOKBucket.h"

#include "vok/VOKClient.h"

struct VOKBucket::Impl {
  vok::Locked<Fields> fields;
};

VOKBucket::VOKBucket() : impl_(std::make_unique<Impl>()) {}

VOKBucket::~VOKBucket() = default;

std::shared_ptr<VOKBucket> VOKBucket::initWithBucket(std::string bucketName) {
  std::shared_ptr<VOKBucket> bucket(new VOKBucket());
  // A snapshot of the client's defaults: later changes reach only later buckets.
  const VOKClient::Settings client = VOKClient::sharedInstanceManage()->snapshot();
  bucket->impl_->fields.with([&](Fields& f) {
    f.bucketName = std::move(bucketName);
    f.vokHostId = client.globalDefaultBucketHostId;
    f.acl = client.globalDefaultBucketAcl;
    f.generateToken = client.generateToken;
    f.signing = client.signing;
    f.v4Signer = client.v4Signer;
    f.accessKeyId = client.accessKeyId;
  });
  return bucket;
}

VOKBucket::Fields VOKBucket::snapshot() const {
  return impl_->fields.with([](const Fields& f) { return f; });
}

std::int32_t VOKBucket::acl() const {
  return impl_->fields.with([](const Fields& f) { return f.acl; });
}
void VOKBucket::setAcl(std::int32_t acl) {
  impl_->fields.with([&](Fields& f) { f.acl = acl; });
}
std::string VOKBucket::bucketName() const {
  return impl_->fields.with([](const Fields& f) { return f.bucketName; });
}
void VOKBucket::setBucketName(std::string name) {
  impl_->fields.with([&](Fields& f) { f.bucketName = std::move(name); });
}
std::string VOKBucket::vokHostId() const {
  return impl_->fields.with([](const Fields& f) { return f.vokHostId; });
}
void VOKBucket::setVokHostId(std::string hostId) {
  impl_->fields.with([&](Fields& f) { f.vokHostId = std::move(hostId); });
}
TokenCallback VOKBucket::generateToken() const {
  return impl_->fields.with([](const Fields& f) { return f.generateToken; });
}
void VOKBucket::setGenerateToken(TokenCallback generator) {
  impl_->fields.with([&](Fields& f) { f.generateToken = std::move(generator); });
}
VOKSigning VOKBucket::signing() const {
  return impl_->fields.with([](const Fields& f) { return f.signing; });
}
void VOKBucket::setSigning(VOKSigning signing) {
  impl_->fields.with([&](Fields& f) { f.signing = signing; });
}
V4SignerCallback VOKBucket::v4Signer() const {
  return impl_->fields.with([](const Fields& f) { return f.v4Signer; });
}
void VOKBucket::setV4Signer(V4SignerCallback signer) {
  impl_->fields.with([&](Fields& f) { f.v4Signer = std::move(signer); });
}
std::string VOKBucket::accessKeyId() const {
  return impl_->fields.with([](const Fields& f) { return f.accessKeyId; });
}
void VOKBucket::setAccessKeyId(std::string id) {
  impl_->fields.with([&](Fields& f) { f.accessKeyId = std::move(id); });
}
