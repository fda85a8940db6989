#include "vok/VOKListing.h"

#include "core/ObjectRequest.h"
#include "core/RequestTarget.h"
#include "objects/ListingReply.h"
#include "objects/ListingWalk.h"
#include "objects/RequestSends.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKOperationQueue.h"

namespace {

using vok::core::ObjectRequest;
using vok::core::RequestQuery;
using vok::objects::sendBlocking;
using vok::objects::sendQueued;

// Refuses 0 and negative sizes before anything is sent; 1 passes. No upper bound is applied here.
VOKErrorPtr pageSizeRefusal(std::int32_t pageSize) {
  if (pageSize >= 1) return nullptr;
  return vok::core::makeClientError(
      VOK_CLIENT_ERROR_INVALID_ARGUMENT,
      "listing page size " + std::to_string(pageSize) + ": a page holds at least one entry");
}

// A GET on the bucket with `query` and its reply body. Listings always ask
// for URL-encoded keys, so that every key lists.
template <class Send>
VOKBufferPtr bucketGet(ObjectRequest target, RequestQuery query, const Send& send,
                       VOKErrorPtr& error) {
  query.parameter("encoding-type", "url");
  // The request addresses the bucket itself, so the key is cleared and the matching key rule is
  // set along with it.
  target.keyRule = ObjectRequest::KeyRule::Bucket;
  target.key.clear();
  const VOKURLRequest request =
      vok::core::buildRequest(target.withQuery(std::move(query)), {.method = "GET"});
  if ((error = request.refusal())) return nullptr;
  return send(request, error);
}

// An empty filter is left out of the query altogether rather than sent as a parameter without a
// value. The first page of a walk thus carries no continuation token.
void addIfSet(RequestQuery& query, const char* name, const std::string& value) {
  if (!value.empty()) query.parameter(name, value);
}

}  // namespace

std::shared_ptr<VOKListing> VOKListing::initWithBucket(std::shared_ptr<VOKBucket> bucket) {
  return std::shared_ptr<VOKListing>(new VOKListing(std::move(bucket)));
}

// The key stays empty because listings address the bucket; abortRequest puts a key into its own
// copy of the fields.
VOKListing::VOKListing(std::shared_ptr<VOKBucket> bucket) : VOKObject(std::move(bucket), "") {}

std::optional<VOKListPage> VOKListing::objectsPage(const VOKListOptions& options, const Send& send,
                                                   VOKErrorPtr& error) const {
  // For a valid size this also resets the error to null. allObjects reuses one error variable for
  // all its pages, and the test after the send relies on that.
  if ((error = pageSizeRefusal(options.pageSize))) return std::nullopt;
  RequestQuery query;
  query.parameter("list-type", "2");
  addIfSet(query, "prefix", options.prefix);
  addIfSet(query, "delimiter", options.delimiter);
  addIfSet(query, "continuation-token", options.continuationToken);
  addIfSet(query, "start-after", options.startAfter);
  query.parameter("max-keys", std::to_string(options.pageSize));
  const VOKBufferPtr body = bucketGet(describeRequest(snapshot()), std::move(query), send, error);
  if (error) return std::nullopt;
  return vok::objects::readObjectListing(body, error);
}

bool VOKListing::walkObjects(VOKListOptions options, const Send& send,
                             const ListPageHandler& onPage, VOKErrorPtr& error) const {
  vok::objects::ListingWalk walk(options);
  for (;;) {
    auto page = objectsPage(options, send, error);
    if (!page || (error = walk.admit(*page))) return false;
    const bool more = page->isTruncated;
    std::string next = page->nextContinuationToken;
    if (onPage && (error = onPage(std::move(*page)))) return false;
    if (!more) return true;
    options.continuationToken = std::move(next);
    options.startAfter.clear();
  }
}

std::optional<VOKListPage> VOKListing::allObjects(const VOKListOptions& options, const Send& send,
                                                  VOKErrorPtr& error) const {
  VOKListPage all;
  const bool walked = walkObjects(
      options, send,
      [&all](VOKListPage page) -> VOKErrorPtr {
        for (auto& entry : page.entries) all.entries.push_back(std::move(entry));
        for (auto& prefix : page.commonPrefixes) all.commonPrefixes.push_back(std::move(prefix));
        return nullptr;
      },
      error);
  if (!walked) return std::nullopt;
  return all;
}

// Fetches a single page. To go on, the caller passes the key and upload id markers itself; there
// is no walk over all uploads as there is for objects.
std::optional<VOKUploadPage> VOKListing::uploadsPage(const VOKUploadListOptions& options,
                                                     const Send& send, VOKErrorPtr& error) const {
  if ((error = pageSizeRefusal(options.pageSize))) return std::nullopt;
  RequestQuery query;
  query.subResource("uploads");
  addIfSet(query, "prefix", options.prefix);
  addIfSet(query, "delimiter", options.delimiter);
  addIfSet(query, "key-marker", options.keyMarker);
  addIfSet(query, "upload-id-marker", options.uploadIdMarker);
  query.parameter("max-uploads", std::to_string(options.pageSize));
  const VOKBufferPtr body = bucketGet(describeRequest(snapshot()), std::move(query), send, error);
  if (error) return std::nullopt;
  return vok::objects::readUploadListing(body, error);
}

// The id is checked first because without it the request would be a DELETE on the key that names
// no upload.
VOKURLRequest VOKListing::abortRequest(const VOKUploadEntry& upload) const {
  if (upload.uploadId.empty()) {
    VOKURLRequest refused;
    refused.setRefusal(vok::core::makeClientError(VOK_CLIENT_ERROR_INVALID_ARGUMENT,
                                                  "abort without an upload id"));
    return refused;
  }
  Fields fields = snapshot();
  // Only the snapshot gets the upload's key; the listing object itself is unchanged and can go on
  // listing.
  fields.key = upload.key;
  ObjectRequest target = describeRequest(fields);
  return vok::core::buildRequest(
      target.withQuery(RequestQuery().subResource("uploadId", upload.uploadId)),
      {.method = "DELETE"});
}

std::optional<VOKListPage> VOKListing::listObjects(const VOKListOptions& options,
                                                   VOKErrorPtr& error) {
  error = nullptr;
  return objectsPage(options, sendBlocking, error);
}

std::optional<VOKListPage> VOKListing::listAllObjects(const VOKListOptions& options,
                                                      VOKErrorPtr& error) {
  error = nullptr;
  return allObjects(options, sendBlocking, error);
}

bool VOKListing::listAllObjects(const VOKListOptions& options, const ListPageHandler& onPage,
                                VOKErrorPtr& error) {
  error = nullptr;
  return walkObjects(options, sendBlocking, onPage, error);
}

std::optional<VOKUploadPage> VOKListing::listUploads(const VOKUploadListOptions& options,
                                                     VOKErrorPtr& error) {
  error = nullptr;
  return uploadsPage(options, sendBlocking, error);
}

bool VOKListing::listAllUploads(const VOKUploadListOptions& options,
                                const UploadPageHandler& onPage, VOKErrorPtr& error) {
  error = nullptr;
  vok::objects::ListingWalk walk(options);
  VOKUploadListOptions ask = options;
  for (;;) {
    auto page = uploadsPage(ask, sendBlocking, error);
    if (!page || (error = walk.admit(*page))) return false;
    const bool more = page->isTruncated;
    ask.keyMarker = page->nextKeyMarker;
    ask.uploadIdMarker = page->nextUploadIdMarker;
    if (onPage && (error = onPage(std::move(*page)))) return false;
    if (!more) return true;
  }
}

void VOKListing::abortUpload(const VOKUploadEntry& upload, VOKErrorPtr& error) {
  error = nullptr;
  const VOKURLRequest request = abortRequest(upload);
  if ((error = request.refusal())) return;
  sendBlocking(request, error);
}

// The queued function holds a shared pointer to the listing, so callers may drop theirs right
// after queuing. shared_from_this throws if no shared pointer owns the object.
void VOKListing::enqueue(std::function<void(VOKListing&)> work) {
  auto self = std::static_pointer_cast<VOKListing>(shared_from_this());
  client()->queue()->addOperation(
      [self = std::move(self), work = std::move(work)] { work(*self); });
}

// The callback runs on the worker thread. It may be empty, in which case the request is still sent
// and its result dropped.
void VOKListing::listObjectsWithCallback(VOKListOptions options, ListCallback callback) {
  enqueue([options = std::move(options), callback = std::move(callback)](VOKListing& self) {
    VOKErrorPtr error;
    auto page = self.objectsPage(options, sendQueued, error);
    if (callback) callback(std::move(page), std::move(error));
  });
}

// One queued operation covers the whole walk, so it occupies a worker for all pages. Each page
// gets a single attempt, and one failure ends the walk without a partial result.
void VOKListing::listAllObjectsWithCallback(VOKListOptions options, ListCallback callback) {
  enqueue([options = std::move(options), callback = std::move(callback)](VOKListing& self) {
    VOKErrorPtr error;
    auto all = self.allObjects(options, sendQueued, error);
    if (callback) callback(std::move(all), std::move(error));
  });
}

void VOKListing::listUploadsWithCallback(VOKUploadListOptions options,
                                         UploadListCallback callback) {
  enqueue([options = std::move(options), callback = std::move(callback)](VOKListing& self) {
    VOKErrorPtr error;
    auto page = self.uploadsPage(options, sendQueued, error);
    if (callback) callback(std::move(page), std::move(error));
  });
}

void VOKListing::abortUploadWithCallback(VOKUploadEntry upload, CompletionCallback done) {
  enqueue([upload = std::move(upload), done = std::move(done)](VOKListing& self) {
    VOKErrorPtr error;
    const VOKURLRequest request = self.abortRequest(upload);
    // A refused request is not sent, but the completion callback is still called with the reason.
    if (!(error = request.refusal())) sendQueued(request, error);
    if (done) done(!error, std::move(error));
  });
}
