#include "vok/VOKObject.h"

#include "core/ObjectURL.h"
#include "core/RequestTarget.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKTool.h"

std::shared_ptr<VOKObject> VOKObject::initWithBucket(std::shared_ptr<VOKBucket> bucket,
                                                     std::string key) {
  return std::shared_ptr<VOKObject>(new VOKObject(std::move(bucket), std::move(key)));
}

VOKObject::VOKObject(std::shared_ptr<VOKBucket> bucket, std::string key) {
  fields_.bucket = std::move(bucket);
  fields_.key = std::move(key);
}

std::shared_ptr<VOKClient> VOKObject::requestClient() const {
  return VOKClient::sharedInstanceManage();
}

VOKURLRequest VOKObject::constructRequestWithMethod(
    const std::string& method, const std::string& md5, const std::string& contype,
    const std::optional<VOKStringMap>& xvokDic, const std::string& bucket, const std::string& key,
    const std::shared_ptr<const VOKRange>& range) const {
  const bool logging = isEnableLog.load(std::memory_order_relaxed);
  const std::shared_ptr<VOKBucket> target = this->bucket();

  // The service headers are signed as "name:value\n" lines in byte order of
  // their names, exactly as the map holds them.
  std::string canonicalized;
  if (xvokDic && !xvokDic->empty()) {
    std::vector<std::string> names;
    names.reserve(xvokDic->size());
    for (const auto& entry : *xvokDic) names.push_back(entry.first);
    for (const auto& name : VOKTool::sortArray(names)) {
      if (logging) VOKLog::LogD("key:" + name);
      canonicalized += name + ":" + xvokDic->at(name) + "\n";
    }
  }

  // The key goes into the URL as it is: what is signed is what is sent.
  const std::shared_ptr<VOKClient> client = requestClient();
  const std::string hostId = target ? target->vokHostId() : std::string();
  const std::string url = vok::core::objectURL(vok::core::endpointOf(*client), bucket, hostId, key);
  const std::string date = VOKTool::getGMTString();

  VOKURLRequest request =
      VOKURLRequest::requestWithURL(url, VOKURLRequest::ReloadIgnoringLocalCacheData, 0.0);
  if (VOKErrorPtr refusal = vok::core::checkRequestTarget(bucket, hostId)) {
    // Not signed either: a token must never be made for a request that
    // cannot go where it names.
    if (logging) VOKLog::LogD("request refused: " + refusal->description());
    request.setRefusal(std::move(refusal));
    return request;
  }
  const std::string agent = client->myAgent();
  request.setConnectTimeout(client->connectTimeout());
  request.setStallTimeout(client->stallTimeout());
  request.setCAFile(client->caFile());
  request.setHTTPMethod(method);
  if (range) {
    request.setValue("bytes=" + std::to_string(range->begin()) + "-" + std::to_string(range->end()),
                     HTTP_HEADER_FIELD_BYTERANGE);
  }
  if (!md5.empty()) request.setValue(md5, HTTP_HEADER_FIELD_MDFIVE);

  if (VOKTool::isNeedAddAuthWithRequest(request, target)) {
    TokenCallback generator = target ? target->generateToken() : TokenCallback();
    if (generator) {
      const std::string resource = "/" + bucket + "/" + key;
      request.setValue(generator(method, md5, contype, date, canonicalized, resource),
                       HTTP_HEADER_FIELD_AUTH);
    } else if (logging) {
      VOKLog::LogD("bucket " + bucket +
                   " has no token generator: the request goes out without Authorization");
    }
  }
  request.setValue(date, HTTP_HEADER_FIELD_DATE);
  request.setValue(contype, HTTP_HEADER_FIELD_CONTENT_TYPE);
  request.setValue(agent, HTTP_HEADER_FIELD_USER_AGENT);
  if (logging) {
    VOKLog::LogD("the request :" + VOKLog::describeHeaders(request.allHTTPHeaderFields()));
  }

  if (xvokDic) {
    for (const auto& [name, value] : *xvokDic) request.setValue(value, name);
  }
  return request;
}

VOKObject::Fields VOKObject::snapshot() const {
  return update([](const Fields& f) { return f; });
}

std::optional<std::string> VOKObject::contentType() const {
  return update([](const Fields& f) { return f.contentType; });
}
void VOKObject::setContentType(std::optional<std::string> v) {
  update([&](Fields& f) { f.contentType = std::move(v); });
}
std::shared_ptr<VOKRange> VOKObject::range() const {
  auto current = update([](const Fields& f) { return f.range; });
  return current ? std::make_shared<VOKRange>(*current) : nullptr;
}
void VOKObject::setRange(const std::shared_ptr<const VOKRange>& v) {
  auto copy = v ? std::make_shared<const VOKRange>(*v) : nullptr;
  update([&](Fields& f) { f.range = std::move(copy); });
}
std::optional<VOKStringMap> VOKObject::metaDictionary() const {
  return update([](const Fields& f) { return f.metaDictionary; });
}
void VOKObject::setMetaDictionary(std::optional<VOKStringMap> v) {
  update([&](Fields& f) { f.metaDictionary = std::move(v); });
}
std::shared_ptr<VOKBucket> VOKObject::bucket() const {
  return update([](const Fields& f) { return f.bucket; });
}
void VOKObject::setBucket(std::shared_ptr<VOKBucket> v) {
  update([&](Fields& f) { f.bucket = std::move(v); });
}
std::string VOKObject::key() const {
  return update([](const Fields& f) { return f.key; });
}
void VOKObject::setKey(std::string v) {
  update([&](Fields& f) { f.key = std::move(v); });
}
