#include "vok/VOKCopy.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "core/ObjectRequest.h"
#include "core/RequestTarget.h"
#include "core/RetriedSend.h"
#include "files/CopyReply.h"
#include "files/InitiateReply.h"
#include "files/UploadRequests.h"
#include "objects/CopySource.h"
#include "platform/xml/VOKXMLParser.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKMultipart.h"
#include "vok/VOKOperationQueue.h"
#include "vok/VOKPart.h"
#include "vok/VOKTool.h"

namespace {

using vok::core::ObjectRequest;
using vok::core::RequestQuery;

// One request and its reply: up to three sends (blocking form) or one.
using Exchange =
    std::function<VOKBufferPtr(const VOKURLRequest&, VOKHTTPResponsePtr&, VOKErrorPtr&)>;

VOKBufferPtr exchangeBlocking(const VOKURLRequest& request, VOKHTTPResponsePtr& response,
                              VOKErrorPtr& error) {
  return vok::core::sendWithRetries(request, response, error);
}

VOKBufferPtr exchangeOnce(const VOKURLRequest& request, VOKHTTPResponsePtr& response,
                          VOKErrorPtr& error) {
  return VOKTool::executeHttpRequest(request, response, error);
}

constexpr std::int64_t kMinPart = std::int64_t{5} << 20;
constexpr std::int64_t kMaxPart = std::int64_t{5} << 30;
constexpr std::int64_t kMaxParts = 10000;

bool isS3(const ObjectRequest& target) {
  return target.client.serviceProfile == VOKServiceProfile::S3;
}

VOKErrorPtr optionsRefusal(const VOKCopyOptions& options) {
  if (options.partSize < kMinPart || options.partSize > kMaxPart) {
    return vok::core::makeClientError(VOK_CLIENT_ERROR_INVALID_ARGUMENT,
                                      "copy part size " + std::to_string(options.partSize) +
                                          ": a part copy takes 5 MiB to 5 GiB");
  }
  if (options.partThreshold < 0 || options.partThreshold > kMaxPart) {
    return vok::core::makeClientError(VOK_CLIENT_ERROR_INVALID_ARGUMENT,
                                      "copy part threshold " +
                                          std::to_string(options.partThreshold) +
                                          ": one copy request takes at most 5 GiB");
  }
  return nullptr;
}

// What the copy needs of its source.
struct Source {
  ObjectRequest target;
  std::string bucket;
  std::string key;
  std::int64_t size = 0;
  std::string etag;
  std::optional<std::string> contentType;
  VOKStringMap meta;  // the profile's user metadata, names in lower case
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<Source> readSource(const ObjectRequest& to, const std::string& bucket,
                                 const std::string& key, const Exchange& exchange,
                                 VOKErrorPtr& error) {
  Source source;
  source.target = to;
  source.bucket = bucket;
  source.key = key;
  source.target.bucket.bucketName = bucket;
  source.target.key = key;
  VOKHTTPResponsePtr response;
  exchange(vok::files::objectHeadRequest(source.target), response, error);
  if (error) return std::nullopt;
  const auto length = response->valueForHTTPHeaderField(HTTP_HEADER_FIELD_CONTENT_LENGTH);
  const std::string text = length.value_or("");
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), source.size);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    error = vok::core::makeClientError(VOK_CLIENT_ERROR_BAD_REPLY,
                                       "the source's HEAD reply has no Content-Length");
    return std::nullopt;
  }
  source.etag = response->valueForHTTPHeaderField("ETag").value_or("");
  source.contentType = response->valueForHTTPHeaderField(HTTP_HEADER_FIELD_CONTENT_TYPE);
  const std::string prefix = isS3(to) ? "x-amz-meta-" : "x-vok-meta-";
  for (const auto& [name, value] : response->allHeaderFields()) {
    std::string lowered = lower(name);
    if (lowered.rfind(prefix, 0) == 0) source.meta[std::move(lowered)] = value;
  }
  return source;
}

// What the copy carries: with Replace what the options give, else (and
// for what they leave absent) the source's.
VOKStringMap metaOf(const Source& source, const VOKCopyOptions& options) {
  const bool replace = options.directive == VOKMetadataDirective::Replace;
  return replace && options.metaDictionary ? *options.metaDictionary : source.meta;
}

std::optional<std::string> typeOf(const Source& source, const VOKCopyOptions& options) {
  const bool replace = options.directive == VOKMetadataDirective::Replace;
  return replace && options.contentType ? options.contentType : source.contentType;
}

// The one-request copy: the copy source, the directive (S3-style stores),
// and with Replace the new content type and metadata.
std::optional<VOKCopyResult> copyWhole(const ObjectRequest& target, const Source& source,
                                       const VOKCopyOptions& options, const Exchange& exchange,
                                       VOKErrorPtr& error) {
  const bool replace = options.directive == VOKMetadataDirective::Replace;
  VOKStringMap headers = replace ? metaOf(source, options) : VOKStringMap{};
  vok::objects::setCopySource(headers, target.client.serviceProfile, source.bucket, source.key);
  if (isS3(target)) headers["x-amz-metadata-directive"] = replace ? "REPLACE" : "COPY";
  const VOKURLRequest request = vok::core::buildRequest(
      target, {.method = "PUT",
               .contentType = replace ? typeOf(source, options).value_or("") : std::string(),
               .serviceHeaders = std::move(headers)});
  VOKHTTPResponsePtr response;
  const VOKBufferPtr body = exchange(request, response, error);
  if (error) return std::nullopt;
  auto etag = vok::files::readCopyETag(body, "CopyObjectResult", error);
  if (!etag) return std::nullopt;
  return VOKCopyResult{*etag, source.size, 0, source.etag};
}

std::optional<std::string> initiate(const ObjectRequest& target, const Source& source,
                                    const VOKCopyOptions& options, const Exchange& exchange,
                                    VOKErrorPtr& error) {
  const VOKURLRequest request =
      vok::files::initiateRequest(target, typeOf(source, options), metaOf(source, options));
  VOKHTTPResponsePtr response;
  const VOKBufferPtr body = exchange(request, response, error);
  if (error) return std::nullopt;
  vok::files::InitiateReply reply;
  auto parser = VOKXMLParser::initWithData(body ? body : VOKBuffer::make());
  parser->setDelegate(&reply);
  parser->parse();
  parser->setDelegate(nullptr);
  if (!reply.issued() || reply.issued()->empty()) {
    error = vok::core::makeClientError(VOK_CLIENT_ERROR_BAD_REPLY,
                                       "the initiate reply names no UploadId");
    return std::nullopt;
  }
  return reply.issued();
}

// UploadPartCopy of bytes [first, last] as part `number`, only while the
// source has the ETag it had when the copy began.
std::optional<std::string> copyPart(const ObjectRequest& target, const Source& source,
                                    const std::string& uploadId, std::int32_t number,
                                    std::int64_t first, std::int64_t last, const Exchange& exchange,
                                    VOKErrorPtr& error) {
  ObjectRequest part = target;
  part.withQuery(RequestQuery()
                     .subResource("partNumber", std::to_string(number))
                     .subResource("uploadId", uploadId));
  VOKStringMap headers;
  vok::objects::setCopySource(headers, VOKServiceProfile::S3, source.bucket, source.key);
  headers["x-amz-copy-source-range"] =
      "bytes=" + std::to_string(first) + "-" + std::to_string(last);
  if (!source.etag.empty()) headers["x-amz-copy-source-if-match"] = source.etag;
  const VOKURLRequest request =
      vok::core::buildRequest(part, {.method = "PUT", .serviceHeaders = std::move(headers)});
  VOKHTTPResponsePtr response;
  const VOKBufferPtr body = exchange(request, response, error);
  if (error) return std::nullopt;
  return vok::files::readCopyETag(body, "CopyPartResult", error);
}

// The object's ETag as a HEAD reads it; "" when it cannot be read.
std::string etagOf(const ObjectRequest& target, const Exchange& exchange) {
  VOKHTTPResponsePtr response;
  VOKErrorPtr error;
  exchange(vok::files::objectHeadRequest(target), response, error);
  if (error || !response) return {};
  return response->valueForHTTPHeaderField("ETag").value_or("");
}

std::int64_t partSizeFor(const VOKCopyOptions& options, std::int64_t size) {
  const std::int64_t least = (size + kMaxParts - 1) / kMaxParts;
  return std::max(options.partSize, least);
}

std::optional<VOKCopyResult> copyInParts(const ObjectRequest& target, const Source& source,
                                         const VOKCopyOptions& options, const Exchange& exchange,
                                         VOKErrorPtr& error) {
  const std::int64_t partSize = partSizeFor(options, source.size);
  if (partSize > kMaxPart) {
    error = vok::core::makeClientError(
        VOK_CLIENT_ERROR_INVALID_ARGUMENT,
        "a source of " + std::to_string(source.size) + " bytes is more than 10,000 parts of 5 GiB");
    return std::nullopt;
  }
  const auto uploadId = initiate(target, source, options, exchange, error);
  if (!uploadId) return std::nullopt;
  std::vector<VOKPart> parts;
  for (std::int64_t first = 0; first < source.size && !error; first += partSize) {
    const auto number = static_cast<std::int32_t>(parts.size() + 1);
    const std::int64_t last = std::min(source.size, first + partSize) - 1;
    auto etag = copyPart(target, source, *uploadId, number, first, last, exchange, error);
    if (etag) parts.emplace_back(std::to_string(number), *etag);
  }
  std::optional<std::string> etag;
  if (!error) {
    VOKHTTPResponsePtr response;
    const VOKBufferPtr body =
        exchange(vok::files::completeRequest(target, *uploadId, VOKMultipart::makeXML(parts)),
                 response, error);
    if (!error) etag = vok::files::readCopyETag(body, "CompleteMultipartUploadResult", error);
    if (etag && etag->empty()) *etag = etagOf(target, exchange);
  }
  if (!etag) {
    // Parts copied so far would cost storage for nothing.
    VOKHTTPResponsePtr response;
    VOKErrorPtr ignored;
    exchange(vok::files::abortRequest(target, *uploadId), response, ignored);
    return std::nullopt;
  }
  return VOKCopyResult{*etag, source.size, static_cast<std::int32_t>(parts.size()), source.etag};
}

std::optional<VOKCopyResult> runCopy(const ObjectRequest& target, const std::string& bucket,
                                     const std::string& key, const VOKCopyOptions& options,
                                     const Exchange& exchange, VOKErrorPtr& error) {
  if ((error = optionsRefusal(options))) return std::nullopt;
  if ((error = vok::core::refusalOf(target))) return std::nullopt;
  auto source = readSource(target, bucket, key, exchange, error);
  if (!source && error && error->domain() == VOK_SERVICE_ERROR_DOMAIN) {
    // A HEAD reply carries no error document: the copy request's reply,
    // which does, says why the store refuses the source.
    source.emplace();
    source->bucket = bucket;
    source->key = key;
    error = nullptr;
  }
  if (!source) return std::nullopt;
  if (isS3(target) && source->size > options.partThreshold) {
    return copyInParts(target, *source, options, exchange, error);
  }
  return copyWhole(target, *source, options, exchange, error);
}

}  // namespace

std::shared_ptr<VOKCopy> VOKCopy::initWithBucket(std::shared_ptr<VOKBucket> bucket,
                                                 std::string key) {
  return std::shared_ptr<VOKCopy>(new VOKCopy(std::move(bucket), std::move(key)));
}

VOKCopy::VOKCopy(std::shared_ptr<VOKBucket> bucket, std::string key)
    : VOKObject(std::move(bucket), std::move(key)) {}

std::optional<VOKCopyResult> VOKCopy::copyFrom(const std::string& sourceBucket,
                                               const std::string& sourceKey,
                                               const VOKCopyOptions& options, VOKErrorPtr& error) {
  error = nullptr;
  return runCopy(describeRequest(snapshot()), sourceBucket, sourceKey, options, exchangeBlocking,
                 error);
}

void VOKCopy::copyFromWithCallback(std::string sourceBucket, std::string sourceKey,
                                   VOKCopyOptions options, CopyCallback callback) {
  auto self = shared_from_this();
  client()->queue()->addOperation([self, target = describeRequest(snapshot()),
                                   bucket = std::move(sourceBucket), key = std::move(sourceKey),
                                   options = std::move(options), callback = std::move(callback)] {
    VOKErrorPtr error;
    auto result = runCopy(target, bucket, key, options, exchangeOnce, error);
    if (callback) callback(std::move(result), std::move(error));
  });
}
