// The calls on a bucket itself and on the store's list of buckets: list the
// buckets of the account, create and delete a bucket, and delete many keys
// of it with one request per 1000 keys (DeleteObjects).
//
// Only S3-style stores (VOKServiceProfile::S3) have these calls; under the
// vok profile every one of them fails with VOK_CLIENT_ERROR_UNSUPPORTED
// before anything is sent, so that a caller can fall back (delete keys one
// by one with VOKData::deleteObject) or say what the store cannot do.
//
// Threads. The blocking forms run on the calling thread and send each
// request up to three times while a send fails; they clear the error slot on
// entry and fill it exactly when they failed. The queued forms return at
// once and run on a worker thread of the handle's client's queue, make one
// attempt per request, and call their callback once on that worker thread.
// The handle may be dropped right after a queued call.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vok/VOKObject.h"
#include "vok/VOKTypes.h"

// One bucket of the store's list.
struct VOKBucketEntry {
  std::string name{};
  std::string creationDate{};  // as the store wrote it (ISO 8601)
};

// A key that a batch delete did not delete, with the store's reason.
struct VOKDeleteFailure {
  std::string key{};
  std::string code{};  // the store's error code ("AccessDenied")
  std::string message{};
};

// What a batch delete did: keys deleted (deleting a key that has no object
// counts as deleted, as S3 has it) and keys that failed, each in the order
// given. Keys of a request that never got its answer are in neither.
struct VOKDeleteResult {
  std::vector<std::string> deleted{};
  std::vector<VOKDeleteFailure> failed{};
};

using BucketListCallback =
    std::function<void(std::optional<std::vector<VOKBucketEntry>>, VOKErrorPtr)>;
using DeleteResultCallback = std::function<void(VOKDeleteResult, VOKErrorPtr)>;

class VOKBucketAdmin : public VOKObject {
 public:
  // Keys per DeleteObjects request: S3's limit.
  static constexpr std::size_t kDeleteBatch = 1000;

  // The handle of `bucket`; listBuckets uses only its host id and signing.
  static std::shared_ptr<VOKBucketAdmin> initWithBucket(std::shared_ptr<VOKBucket> bucket);

  // --- blocking ---
  // The buckets of the account (GET on the store itself), in the store's
  // order.
  std::optional<std::vector<VOKBucketEntry>> listBuckets(VOKErrorPtr& error);
  // Creates the bucket, in the client's region: outside us-east-1 the
  // request names it as its LocationConstraint.
  void createBucket(VOKErrorPtr& error);
  // Deletes the bucket, which must hold no object and no unfinished upload
  // (the store answers 409 BucketNotEmpty otherwise).
  void deleteBucket(VOKErrorPtr& error);
  // Deletes `keys`, kDeleteBatch to a request, in order. `quiet` asks the
  // store to name only the keys it failed on (less to read back); the
  // result is the same. The error slot is filled when a request failed (the
  // later batches are then not sent) and, with VOK_CLIENT_ERROR_PARTLY_DONE,
  // when the store failed on any key; the result says what was done either
  // way. An empty key is refused before anything is sent; a key that XML
  // cannot carry (control bytes) is deleted with a request of its own.
  VOKDeleteResult deleteObjects(const std::vector<std::string>& keys, bool quiet,
                                VOKErrorPtr& error);

  // --- queued: (result, nullptr) or (nullopt / what was done, error);
  // done: (true, nullptr) or (false, error) ---
  void listBucketsWithCallback(BucketListCallback callback);
  void createBucketWithCallback(CompletionCallback done);
  void deleteBucketWithCallback(CompletionCallback done);
  void deleteObjectsWithCallback(std::vector<std::string> keys, bool quiet,
                                 DeleteResultCallback callback);

 protected:
  explicit VOKBucketAdmin(std::shared_ptr<VOKBucket> bucket);
};
