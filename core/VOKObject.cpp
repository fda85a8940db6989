#include "vok/VOKObject.h"

#include "core/ObjectRequest.h"
#include "vok/VOKClient.h"

struct VOKObject::Impl {
  vok::Locked<Fields> fields;
};

std::shared_ptr<VOKObject> VOKObject::initWithBucket(std::shared_ptr<VOKBucket> bucket,
                                                     std::string key) {
  return std::shared_ptr<VOKObject>(new VOKObject(std::move(bucket), std::move(key)));
}

VOKObject::VOKObject(std::shared_ptr<VOKBucket> bucket, std::string key)
    : impl_(std::make_unique<Impl>()) {
  auto client = VOKClient::sharedInstanceManage();
  locked().with([&](Fields& f) {
    f.bucket = std::move(bucket);
    f.key = std::move(key);
    f.client = std::move(client);
  });
}

VOKObject::~VOKObject() = default;

vok::Locked<VOKObject::Fields>& VOKObject::locked() const { return impl_->fields; }

// The client is dereferenced without a test, which holds because the constructor and setClient()
// both put one in. Its settings are read now, so later changes to the client do not reach this
// request.
vok::core::ObjectRequest VOKObject::describeRequest(const Fields& fields) const {
  return vok::core::describeRequest(fields.bucket, fields.key, fields.client->requestSettings());
}

// The positional form the public interface has always had; everything inside
// works on typed values.
// NOLINTBEGIN(bugprone-easily-swappable-parameters)
VOKURLRequest VOKObject::constructRequestWithMethod(
    const std::string& method, const std::string& md5, const std::string& contype,
    const std::optional<VOKStringMap>& xvokDic, const std::string& bucket, const std::string& key,
    const std::shared_ptr<const VOKRange>& range) const {
  // NOLINTEND(bugprone-easily-swappable-parameters)
  // The caller names bucket and key: of the handle only its bucket and client.
  const Fields handle = locked().with([](const Fields& f) {
    Fields out;
    out.bucket = f.bucket;
    out.client = f.client;
    return out;
  });
  vok::core::ObjectRequest target = describeRequest(handle);
  target.bucket.bucketName = bucket;
  target.keyRule = vok::core::ObjectRequest::KeyRule::AsNamed;
  const std::size_t query = key.find('?');
  target.key = key.substr(0, query);
  if (query != std::string::npos) {
    target.query = vok::core::RequestQuery::verbatim(key.substr(query + 1));
  }
  return vok::core::buildRequest(target, {method, md5, contype, xvokDic, range});
}

VOKObject::Fields VOKObject::snapshot() const {
  return locked().with([](const Fields& f) { return f; });
}

std::optional<std::string> VOKObject::contentType() const {
  return locked().with([](const Fields& f) { return f.contentType; });
}
void VOKObject::setContentType(std::optional<std::string> v) {
  locked().with([&](Fields& f) { f.contentType = std::move(v); });
}
std::shared_ptr<VOKRange> VOKObject::range() const {
  auto current = locked().with([](const Fields& f) { return f.range; });
  return current ? std::make_shared<VOKRange>(*current) : nullptr;
}
void VOKObject::setRange(const std::shared_ptr<const VOKRange>& v) {
  auto copy = v ? std::make_shared<const VOKRange>(*v) : nullptr;
  locked().with([&](Fields& f) { f.range = std::move(copy); });
}
std::optional<VOKStringMap> VOKObject::metaDictionary() const {
  return locked().with([](const Fields& f) { return f.metaDictionary; });
}
void VOKObject::setMetaDictionary(std::optional<VOKStringMap> v) {
  locked().with([&](Fields& f) { f.metaDictionary = std::move(v); });
}
std::shared_ptr<VOKBucket> VOKObject::bucket() const {
  return locked().with([](const Fields& f) { return f.bucket; });
}
void VOKObject::setBucket(std::shared_ptr<VOKBucket> v) {
  locked().with([&](Fields& f) { f.bucket = std::move(v); });
}
std::string VOKObject::key() const {
  return locked().with([](const Fields& f) { return f.key; });
}
void VOKObject::setKey(std::string v) {
  locked().with([&](Fields& f) { f.key = std::move(v); });
}
std::shared_ptr<VOKClient> VOKObject::client() const {
  return locked().with([](const Fields& f) { return f.client; });
}
void VOKObject::setClient(std::shared_ptr<VOKClient> v) {
  // A handle always has a client: its queue runs the queued forms.
  if (!v) v = VOKClient::sharedInstanceManage();
  locked().with([&](Fields& f) { f.client = std::move(v); });
}
