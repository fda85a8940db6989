// VOKData: the initialiser, fields and setters, and the blocking operations.
#include "vok/VOKData.h"

#include "core/ObjectKey.h"
#include "core/RequestTarget.h"
#include "core/RetriedSend.h"
#include "objects/UploadHeaders.h"
#include "platform/http/VOKURLConnection.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKTool.h"

namespace {

bool logging() { return isEnableLog.load(std::memory_order_relaxed); }

}  // namespace

VOKData::VOKData(std::shared_ptr<VOKBucket> bucket, std::string key)
    : VOKObject(std::move(bucket), std::move(key)), client_(VOKClient::sharedInstanceManage()) {
  update([](Fields& f) {
    f.range = std::make_shared<const VOKRange>();
    f.contentType = std::string();
    f.metaDictionary = VOKStringMap();
  });
}

std::shared_ptr<VOKData> VOKData::initWithBucket(std::shared_ptr<VOKBucket> bucket,
                                                 std::string key) {
  return std::shared_ptr<VOKData>(new VOKData(std::move(bucket), std::move(key)));
}

std::shared_ptr<VOKClient> VOKData::requestClient() const { return client(); }

void VOKData::setData(VOKBufferPtr data, std::string type) {
  update([&](Fields& f) {
    uploadData_ = std::move(data);
    f.contentType = std::move(type);
  });
}

void VOKData::setMetaKey(const std::string& key, const std::string& value) {
  std::string name = VOKTool::trimString(key, " ");
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string trimmed = VOKTool::trimString(value, " ");
  update([&](Fields& f) {
    if (!f.metaDictionary) f.metaDictionary.emplace();
    (*f.metaDictionary)[std::move(name)] = std::move(trimmed);
  });
}

void VOKData::setRangeFrom(std::int64_t begin, std::int64_t end) {
  if (!VOKTool::isLegalRangeFrom(begin, end)) {
    throw VOKTool::buildExceptionWithString("illegal range");
  }
  auto range = std::make_shared<const VOKRange>(begin, end);
  update([&](Fields& f) {
    isRange_ = true;
    f.range = std::move(range);
  });
}

VOKData::State VOKData::state() const {
  return update([this](const Fields& f) { return State{f, uploadData_, isRange_}; });
}
VOKBufferPtr VOKData::uploadData() const {
  return update([this](const Fields&) { return uploadData_; });
}
void VOKData::setUploadData(VOKBufferPtr v) {
  update([&](Fields&) { uploadData_ = std::move(v); });
}
std::shared_ptr<VOKClient> VOKData::client() const {
  return update([this](const Fields&) { return client_; });
}
void VOKData::setClient(std::shared_ptr<VOKClient> v) {
  // A handle always has a client: its queue runs the queued forms.
  if (!v) v = VOKClient::sharedInstanceManage();
  update([&](Fields&) { client_ = std::move(v); });
}
bool VOKData::isRange() const {
  return update([this](const Fields&) { return isRange_; });
}
void VOKData::setIsRange(bool v) {
  update([&](Fields&) { isRange_ = v; });
}
std::shared_ptr<VOKURLConnection> VOKData::connection() const {
  return update([this](const Fields&) { return connection_; });
}
void VOKData::setConnection(std::shared_ptr<VOKURLConnection> v) {
  update([&](Fields&) { connection_ = std::move(v); });
}

VOKBufferPtr VOKData::get(VOKErrorPtr& error) {
  error = nullptr;
  if (isRange()) return getRange(error);
  const Fields fields = snapshot();
  if ((error = vok::core::checkObjectKey(fields.key))) return nullptr;
  const VOKURLRequest request = constructRequestWithMethod(
      "GET", "", "", std::nullopt, fields.bucketName(), fields.key, nullptr);
  if (logging()) {
    VOKLog::LogD("My get_allheaderField:" + VOKLog::describeHeaders(request.allHTTPHeaderFields()));
  }
  VOKHTTPResponsePtr response;
  VOKBufferPtr body = vok::core::sendWithRetries(request, response, error);
  return error ? nullptr : body;
}

VOKBufferPtr VOKData::getRange(VOKErrorPtr& error) {
  error = nullptr;
  const Fields fields = snapshot();
  if ((error = vok::core::checkObjectKey(fields.key))) return nullptr;
  const VOKURLRequest request = constructRequestWithMethod(
      "GET", "", "", std::nullopt, fields.bucketName(), fields.key, fields.range);
  VOKHTTPResponsePtr response;
  VOKBufferPtr body = vok::core::sendWithRetries(request, response, error);
  return error ? nullptr : body;
}

VOKErrorPtr VOKData::uploadRefusal(const State& state) {
  if (VOKErrorPtr bad = vok::core::checkObjectKey(state.object.key)) return bad;
  if (!state.uploadData) {
    return vok::core::makeClientError(VOK_CLIENT_ERROR_NO_DATA,
                                      "upload without data: setData was never given a buffer");
  }
  return nullptr;
}

VOKURLRequest VOKData::uploadRequest(const State& state) const {
  const std::string length = std::to_string(static_cast<unsigned long>(state.uploadData->size()));
  VOKURLRequest request = constructRequestWithMethod(
      HTTP_HEADER_FIELD_METHOD_PUT, VOKTool::largeDataMD5(state.uploadData),
      state.object.contentType.value_or(""),
      vok::objects::uploadHeaders(state.object.metaDictionary), state.object.bucketName(),
      state.object.key, nullptr);
  request.setValue(length, HTTP_HEADER_FIELD_CONTENT_LENGTH);
  request.setHTTPBody(state.uploadData);
  return request;
}

VOKURLRequest VOKData::copyRequest(const std::string& bucket, const std::string& key,
                                   VOKErrorPtr& refusal) {
  const std::string source = VOKTool::trimString("/" + bucket + "/" + key, " ");
  const Fields fields = update([&](Fields& f) {
    if (!f.metaDictionary) f.metaDictionary.emplace();
    (*f.metaDictionary)[HTTP_HEADER_FIELD_COPY_ID] = source;
    return f;
  });
  refusal = vok::core::checkObjectKey(fields.key);
  return constructRequestWithMethod(HTTP_HEADER_FIELD_METHOD_PUT, "",
                                    fields.contentType.value_or(""), fields.metaDictionary,
                                    fields.bucketName(), fields.key, nullptr);
}

void VOKData::upload(VOKErrorPtr& error) {
  error = nullptr;
  const State state = this->state();
  if ((error = uploadRefusal(state))) return;
  const VOKURLRequest request = uploadRequest(state);
  if (logging()) {
    VOKLog::LogD("request header :" + VOKLog::describeHeaders(request.allHTTPHeaderFields()));
  }
  VOKHTTPResponsePtr response;
  vok::core::sendWithRetries(request, response, error);
}

void VOKData::copyFromBucket(const std::string& bucket, const std::string& key,
                             VOKErrorPtr& error) {
  error = nullptr;
  const VOKURLRequest request = copyRequest(bucket, key, error);
  if (error) return;
  VOKHTTPResponsePtr response;
  vok::core::sendWithRetries(request, response, error);
}

void VOKData::deleteObject(VOKErrorPtr& error) {
  error = nullptr;
  const Fields fields = snapshot();
  if ((error = vok::core::checkObjectKey(fields.key))) return;
  const VOKURLRequest request = constructRequestWithMethod(
      "DELETE", "", "", std::nullopt, fields.bucketName(), fields.key, nullptr);
  VOKHTTPResponsePtr response;
  vok::core::sendWithRetries(request, response, error);
}

void VOKData::cancel() {
  if (auto current = connection()) current->cancel();
}
