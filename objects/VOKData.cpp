// VOKData: the initialiser, fields and setters, and the blocking operations.
#include "vok/VOKData.h"

#include "core/ObjectRequest.h"
#include "core/RequestTarget.h"
#include "core/RetriedSend.h"
#include "objects/CopySource.h"
#include "objects/UploadHeaders.h"
#include "platform/http/VOKURLConnection.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKTool.h"

namespace {

// A relaxed load is enough because the flag only decides whether to log; no other data is read on
// the strength of it.
bool logging() { return isEnableLog.load(std::memory_order_relaxed); }

}  // namespace

struct VOKData::Impl {
  explicit Impl(vok::Locked<Fields>& base) : fields(base) {}

  // The fields of a data handle beyond the base's, behind the base's lock.
  struct Own {
    VOKBufferPtr uploadData;
    bool isRange = false;
    std::shared_ptr<VOKURLConnection> connection;
  };

  // Runs `change` with the base fields and this handle's own under the
  // handle's lock, as locked().with() does for the base fields alone.
  template <class Change>
  decltype(auto) update(Change&& change) {
    return fields.with(own, std::forward<Change>(change));
  }

  vok::Locked<Fields>& fields;
  vok::LockedBy<Own> own;
};

VOKData::VOKData(std::shared_ptr<VOKBucket> bucket, std::string key)
    : VOKObject(std::move(bucket), std::move(key)), impl_(std::make_unique<Impl>(locked())) {
  locked().with([](Fields& f) {
    f.range = std::make_shared<const VOKRange>();
    f.contentType = std::string();
    f.metaDictionary = VOKStringMap();
  });
}

VOKData::~VOKData() = default;

std::shared_ptr<VOKData> VOKData::initWithBucket(std::shared_ptr<VOKBucket> bucket,
                                                 std::string key) {
  return std::shared_ptr<VOKData>(new VOKData(std::move(bucket), std::move(key)));
}

void VOKData::setData(VOKBufferPtr data, std::string type) {
  impl_->update([&](Fields& f, Impl::Own& own) {
    own.uploadData = std::move(data);
    f.contentType = std::move(type);
  });
}

void VOKData::setMetaKey(const std::string& key, const std::string& value) {
  std::string name = VOKTool::trimString(key, " ");
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string trimmed = VOKTool::trimString(value, " ");
  locked().with([&](Fields& f) {
    if (!f.metaDictionary) f.metaDictionary.emplace();
    (*f.metaDictionary)[std::move(name)] = std::move(trimmed);
  });
}

void VOKData::setRangeFrom(std::int64_t begin, std::int64_t end) {
  if (!VOKTool::isLegalRangeFrom(begin, end)) {
    throw VOKTool::buildExceptionWithString("illegal range");
  }
  auto range = std::make_shared<const VOKRange>(begin, end);
  impl_->update([&](Fields& f, Impl::Own& own) {
    own.isRange = true;
    f.range = std::move(range);
  });
}

void VOKData::setByteRange(const VOKRange& range) {
  if (!range.isLegal()) throw VOKTool::buildExceptionWithString("illegal range");
  auto copy = std::make_shared<const VOKRange>(range);
  impl_->update([&](Fields& f, Impl::Own& own) {
    own.isRange = true;
    f.range = std::move(copy);
  });
}

VOKData::State VOKData::state() const {
  return impl_->update([](const Fields& f, const Impl::Own& own) {
    return State{f, own.uploadData, own.isRange};
  });
}
VOKBufferPtr VOKData::uploadData() const {
  return impl_->update([](const Fields&, const Impl::Own& own) { return own.uploadData; });
}
void VOKData::setUploadData(VOKBufferPtr v) {
  impl_->update([&](Fields&, Impl::Own& own) { own.uploadData = std::move(v); });
}
bool VOKData::isRange() const {
  return impl_->update([](const Fields&, const Impl::Own& own) { return own.isRange; });
}
void VOKData::setIsRange(bool v) {
  impl_->update([&](Fields&, Impl::Own& own) { own.isRange = v; });
}
std::shared_ptr<VOKURLConnection> VOKData::connection() const {
  return impl_->update([](const Fields&, const Impl::Own& own) { return own.connection; });
}
void VOKData::setConnection(std::shared_ptr<VOKURLConnection> v) {
  impl_->update([&](Fields&, Impl::Own& own) { own.connection = std::move(v); });
}

// With isRange set, the call is handed to getRange. Otherwise the options name no range, so
// setIsRange(false) goes back to a whole GET although the stored range is kept.
VOKBufferPtr VOKData::get(VOKErrorPtr& error) {
  error = nullptr;
  if (isRange()) return getRange(error);
  const VOKURLRequest request =
      vok::core::buildRequest(describeRequest(snapshot()), {.method = "GET"});
  // A request that could not be built carries its reason as a refusal; it is reported here and
  // nothing is sent.
  if ((error = request.refusal())) return nullptr;
  if (logging()) {
    VOKLog::LogD("My get_allheaderField:" + VOKLog::describeHeaders(request.allHTTPHeaderFields()));
  }
  VOKHTTPResponsePtr response;
  VOKBufferPtr body = vok::core::sendWithRetries(request, response, error);
  // Whatever body came with a failure is dropped, so a caller never gets both a body and an error.
  return error ? nullptr : body;
}

// Called directly, this ignores isRange and passes on whatever range is stored, including the
// default one from the constructor. Target and range come from the same snapshot.
VOKBufferPtr VOKData::getRange(VOKErrorPtr& error) {
  error = nullptr;
  const Fields fields = snapshot();
  const VOKURLRequest request =
      vok::core::buildRequest(describeRequest(fields), {.method = "GET", .range = fields.range});
  if ((error = request.refusal())) return nullptr;
  VOKHTTPResponsePtr response;
  VOKBufferPtr body = vok::core::sendWithRetries(request, response, error);
  return error ? nullptr : body;
}

VOKURLRequest VOKData::uploadRequest(const State& state) const {
  const VOKBufferPtr& data = state.uploadData;
  const vok::core::ObjectRequest target = describeRequest(state.object);
  vok::core::BodyDigests digests = vok::core::digestBody(target, data);
  VOKURLRequest request = vok::core::buildRequest(
      target, {.method = HTTP_HEADER_FIELD_METHOD_PUT,
               .md5 = std::move(digests.md5),
               .contentType = state.object.contentType.value_or(""),
               .serviceHeaders = vok::objects::uploadHeaders(state.object.metaDictionary),
               .payloadHash = std::move(digests.payloadHash)});
  if (request.refusal()) return request;
  if (!data) {
    request.setRefusal(vok::core::makeClientError(
        VOK_CLIENT_ERROR_NO_DATA, "upload without data: setData was never given a buffer"));
    return request;
  }
  request.setValue(std::to_string(static_cast<unsigned long>(data->size())),
                   HTTP_HEADER_FIELD_CONTENT_LENGTH);
  request.setHTTPBody(data);
  return request;
}

VOKURLRequest VOKData::copyRequest(const std::string& bucket, const std::string& key) {
  const Fields fields = locked().with([&](Fields& f) {
    const VOKServiceProfile profile = f.client->serviceProfile();
    if (!f.metaDictionary) f.metaDictionary.emplace();
    vok::objects::setCopySource(*f.metaDictionary, profile, bucket, key);
    return f;
  });
  return vok::core::buildRequest(describeRequest(fields),
                                 {.method = HTTP_HEADER_FIELD_METHOD_PUT,
                                  .contentType = fields.contentType.value_or(""),
                                  .serviceHeaders = fields.metaDictionary});
}

// The reply body is ignored; a null error on return is the sign of success.
void VOKData::upload(VOKErrorPtr& error) {
  error = nullptr;
  const VOKURLRequest request = uploadRequest(state());
  if ((error = request.refusal())) return;
  if (logging()) {
    VOKLog::LogD("request header :" + VOKLog::describeHeaders(request.allHTTPHeaderFields()));
  }
  VOKHTTPResponsePtr response;
  vok::core::sendWithRetries(request, response, error);
}

void VOKData::copyFromBucket(const std::string& bucket, const std::string& key,
                             VOKErrorPtr& error) {
  error = nullptr;
  const VOKURLRequest request = copyRequest(bucket, key);
  if ((error = request.refusal())) return;
  VOKHTTPResponsePtr response;
  vok::core::sendWithRetries(request, response, error);
}

void VOKData::deleteObject(VOKErrorPtr& error) {
  error = nullptr;
  const VOKURLRequest request =
      vok::core::buildRequest(describeRequest(snapshot()), {.method = "DELETE"});
  if ((error = request.refusal())) return;
  VOKHTTPResponsePtr response;
  vok::core::sendWithRetries(request, response, error);
}

void VOKData::cancel() {
  // The local shared pointer keeps the connection alive during the cancel even if setConnection
  // replaces it meanwhile. With no connection stored, nothing happens.
  if (auto current = connection()) current->cancel();
}
