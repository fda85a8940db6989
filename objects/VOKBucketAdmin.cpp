#include "vok/VOKBucketAdmin.h"

#include <set>

#include "core/ObjectRequest.h"
#include "core/RequestTarget.h"
#include "objects/BucketBodies.h"
#include "objects/ListingReply.h"
#include "objects/RequestSends.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKOperationQueue.h"

namespace {

using vok::core::ObjectRequest;
using vok::core::RequestQuery;
using vok::objects::Send;

// The call is refused before anything is sent under the vok profile, whose
// service has none of the bucket calls.
VOKErrorPtr unsupported(const ObjectRequest& target, const std::string& call) {
  if (target.client.serviceProfile == VOKServiceProfile::S3) return nullptr;
  return vok::core::makeClientError(
      VOK_CLIENT_ERROR_UNSUPPORTED,
      call + ": the vok service has no such call (S3-style stores have it)");
}

ObjectRequest onBucket(ObjectRequest target) {
  target.keyRule = ObjectRequest::KeyRule::Bucket;
  target.key.clear();
  return target;
}

// A request's method and body (none when empty).
struct Outgoing {
  std::string method;
  std::string body{};
};

// Sends `out` to `target`, with the body's Content-Md5 (which S3 requires of
// a batch delete) and payload hash.
VOKBufferPtr sendWithBody(const ObjectRequest& target, const Outgoing& out, const Send& send,
                          VOKErrorPtr& error) {
  VOKBufferPtr data = out.body.empty() ? nullptr : VOKBuffer::make(out.body);
  const vok::core::BodyDigests digests = vok::core::digestBody(target, data);
  VOKURLRequest request = vok::core::buildRequest(
      target, {.method = out.method, .md5 = digests.md5, .payloadHash = digests.payloadHash});
  if ((error = request.refusal())) return nullptr;
  if (data) {
    request.setValue(std::to_string(data->size()), HTTP_HEADER_FIELD_CONTENT_LENGTH);
    request.setHTTPBody(data);
  }
  return send(request, error);
}

std::optional<std::vector<VOKBucketEntry>> listAll(ObjectRequest target, const Send& send,
                                                   VOKErrorPtr& error) {
  if ((error = unsupported(target, "ListBuckets"))) return std::nullopt;
  target.keyRule = ObjectRequest::KeyRule::Service;
  target.key.clear();
  const VOKBufferPtr body = sendWithBody(target, {"GET"}, send, error);
  if (error) return std::nullopt;
  return vok::objects::readBucketListing(body, error);
}

void createOne(const ObjectRequest& target, const Send& send, VOKErrorPtr& error) {
  if ((error = unsupported(target, "CreateBucket"))) return;
  sendWithBody(onBucket(target), {"PUT", vok::objects::createBucketBody(target.client.region)},
               send, error);
}

void deleteOne(const ObjectRequest& target, const Send& send, VOKErrorPtr& error) {
  if ((error = unsupported(target, "DeleteBucket"))) return;
  sendWithBody(onBucket(target), {"DELETE"}, send, error);
}

std::string detail(const VOKError& error, const char* name) {
  const auto found = error.details().find(name);
  return found == error.details().end() ? std::string() : found->second;
}

// A key that XML cannot carry, deleted on its own.
void deleteAlone(ObjectRequest target, const std::string& key, const Send& send,
                 VOKDeleteResult& result) {
  target.key = key;
  VOKErrorPtr error;
  sendWithBody(target, {"DELETE"}, send, error);
  if (!error) {
    result.deleted.push_back(key);
    return;
  }
  std::string code = detail(*error, "Code");
  if (code.empty()) code = error->domain() + " " + std::to_string(error->code());
  result.failed.push_back({key, code, error->description()});
}

// One DeleteObjects request; false (and `error`) when it got no readable answer.
bool deleteBatch(const ObjectRequest& target, const std::vector<std::string>& keys, bool quiet,
                 const Send& send, VOKDeleteResult& result, VOKErrorPtr& error) {
  if (keys.empty()) return true;
  ObjectRequest batch = onBucket(target);
  batch.query.subResource("delete");
  const VOKBufferPtr body =
      sendWithBody(batch, {"POST", vok::objects::deleteObjectsBody(keys, quiet)}, send, error);
  if (error) return false;
  auto reply = vok::objects::readDeleteResult(body, error);
  if (!reply) return false;
  // Whatever the mode, a key asked for and not failed is deleted: a quiet
  // reply names only the failures.
  std::set<std::string> failed;
  for (auto& failure : reply->failed) {
    failed.insert(failure.key);
    result.failed.push_back(std::move(failure));
  }
  for (const std::string& key : keys) {
    if (failed.count(key) == 0) result.deleted.push_back(key);
  }
  return true;
}

VOKErrorPtr failedKeys(const VOKDeleteResult& result, std::size_t asked) {
  if (result.failed.empty()) return nullptr;
  const VOKDeleteFailure& first = result.failed.front();
  return vok::core::makeClientError(VOK_CLIENT_ERROR_PARTLY_DONE,
                                    std::to_string(result.failed.size()) + " of " +
                                        std::to_string(asked) + " keys not deleted; the first, \"" +
                                        first.key + "\": " + first.code +
                                        (first.message.empty() ? "" : " (" + first.message + ")"));
}

VOKDeleteResult deleteAll(const ObjectRequest& target, const std::vector<std::string>& keys,
                          bool quiet, const Send& send, VOKErrorPtr& error) {
  VOKDeleteResult result;
  if ((error = unsupported(target, "DeleteObjects"))) return result;
  for (const std::string& key : keys) {
    if (key.empty()) {
      error = vok::core::makeClientError(VOK_CLIENT_ERROR_INVALID_ARGUMENT,
                                         "DeleteObjects: an empty key names no object");
      return result;
    }
  }
  std::vector<std::string> batch;
  for (std::size_t i = 0; i <= keys.size(); ++i) {
    const bool last = i == keys.size();
    if (!last && !vok::objects::xmlCanCarry(keys[i])) {
      deleteAlone(target, keys[i], send, result);
      continue;
    }
    if (!last) batch.push_back(keys[i]);
    if (last || batch.size() == VOKBucketAdmin::kDeleteBatch) {
      if (!deleteBatch(target, batch, quiet, send, result, error)) return result;
      batch.clear();
    }
  }
  error = failedKeys(result, keys.size());
  return result;
}

}  // namespace

std::shared_ptr<VOKBucketAdmin> VOKBucketAdmin::initWithBucket(std::shared_ptr<VOKBucket> bucket) {
  return std::shared_ptr<VOKBucketAdmin>(new VOKBucketAdmin(std::move(bucket)));
}

VOKBucketAdmin::VOKBucketAdmin(std::shared_ptr<VOKBucket> bucket)
    : VOKObject(std::move(bucket), "") {}

std::optional<std::vector<VOKBucketEntry>> VOKBucketAdmin::listBuckets(VOKErrorPtr& error) {
  error = nullptr;
  return listAll(describeRequest(snapshot()), vok::objects::sendBlocking, error);
}

void VOKBucketAdmin::createBucket(VOKErrorPtr& error) {
  error = nullptr;
  createOne(describeRequest(snapshot()), vok::objects::sendBlocking, error);
}

void VOKBucketAdmin::deleteBucket(VOKErrorPtr& error) {
  error = nullptr;
  deleteOne(describeRequest(snapshot()), vok::objects::sendBlocking, error);
}

VOKDeleteResult VOKBucketAdmin::deleteObjects(const std::vector<std::string>& keys, bool quiet,
                                              VOKErrorPtr& error) {
  error = nullptr;
  return deleteAll(describeRequest(snapshot()), keys, quiet, vok::objects::sendBlocking, error);
}

namespace {

// Queues `work` with the request description taken now, on the handle's
// client's queue; the queued call holds the handle until it has run.
void enqueueOn(const std::shared_ptr<VOKObject>& self, ObjectRequest target,
               std::function<void(const ObjectRequest&)> work) {
  self->client()->queue()->addOperation(
      [self, target = std::move(target), work = std::move(work)] { work(target); });
}

}  // namespace

void VOKBucketAdmin::listBucketsWithCallback(BucketListCallback callback) {
  enqueueOn(shared_from_this(), describeRequest(snapshot()),
            [callback = std::move(callback)](const ObjectRequest& target) {
              VOKErrorPtr error;
              auto buckets = listAll(target, vok::objects::sendQueued, error);
              if (callback) callback(std::move(buckets), std::move(error));
            });
}

void VOKBucketAdmin::createBucketWithCallback(CompletionCallback done) {
  enqueueOn(shared_from_this(), describeRequest(snapshot()),
            [done = std::move(done)](const ObjectRequest& target) {
              VOKErrorPtr error;
              createOne(target, vok::objects::sendQueued, error);
              if (done) done(!error, std::move(error));
            });
}

void VOKBucketAdmin::deleteBucketWithCallback(CompletionCallback done) {
  enqueueOn(shared_from_this(), describeRequest(snapshot()),
            [done = std::move(done)](const ObjectRequest& target) {
              VOKErrorPtr error;
              deleteOne(target, vok::objects::sendQueued, error);
              if (done) done(!error, std::move(error));
            });
}

void VOKBucketAdmin::deleteObjectsWithCallback(std::vector<std::string> keys, bool quiet,
                                               DeleteResultCallback callback) {
  enqueueOn(
      shared_from_this(), describeRequest(snapshot()),
      [keys = std::move(keys), quiet, callback = std::move(callback)](const ObjectRequest& target) {
        VOKErrorPtr error;
        VOKDeleteResult result = deleteAll(target, keys, quiet, vok::objects::sendQueued, error);
        if (callback) callback(std::move(result), std::move(error));
      });
}
