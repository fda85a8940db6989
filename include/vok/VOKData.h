// The handle of one object whose content is held in memory: download of the
// whole object or of a byte range, upload of a buffer with its Content-Md5,
// copy of another object onto this key, delete; each blocking and queued.
// Plain and signed resource URLs of the object.
//
// Threads. The blocking operations run on the calling thread and send their
// request up to three times while a send fails (at once, the same request
// each time); they fill the error slot exactly when they failed. The queued
// operations return at once and run on a worker thread of the client's
// queue (at most five at a time), make one attempt, and call their callbacks
// on that worker thread, never on the caller's: progress (a fraction within
// [0, 1]) after each chunk moved, then exactly one outcome, unless the
// transfer was cancelled. The application may drop its handle right after a
// queued call: the queued work holds it until it has run. Callbacks given to
// a handle must not hold the handle strongly.
//
// Several operations may run on one handle at once; all fields sit behind
// the handle's one lock, and each operation builds its request from one
// snapshot of them.
//
// Keys: any non-empty key is usable; an empty one is refused with a
// VOK_CLIENT_ERROR_INVALID_ARGUMENT error before anything is sent. In URLs,
// signed resources and copy sources the key is percent-encoded where it may
// not stand as itself (blank, control bytes, bytes beyond ASCII, "%", "?",
// "#", "+", and the dots of a "." or ".." segment); any other key of letters,
// digits and "-._~!$&'()*,;=:@/" goes out as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vok/VOKBlocks.h"
#include "vok/VOKObject.h"
#include "vok/VOKTypes.h"

class VOKClient;
class VOKURLConnection;

class VOKData : public VOKObject {
 public:
  // The fields of a data handle, as one value.
  struct State {
    Fields object;
    VOKBufferPtr uploadData;
    bool isRange = false;
  };

  // A handle on the shared client, with no byte range selected, an empty
  // content type and an empty metadata map.
  static std::shared_ptr<VOKData> initWithBucket(std::shared_ptr<VOKBucket> bucket,
                                                 std::string key);

  // Keeps a reference to the buffer (no copy) as the body of later uploads.
  void setData(VOKBufferPtr data, std::string type);
  // Stores `value` under `key`, both without blanks (U+0020) at their ends and
  // the key in lower case, replacing an earlier value. The key is the whole
  // header name: user metadata is sent as "x-vok-meta-NAME".
  void setMetaKey(const std::string& key, const std::string& value);
  // Selects the inclusive byte range that get() downloads from now on.
  // Throws VOKException "illegal range" (and changes nothing) unless both
  // ends are at least 0 and begin is not after end.
  void setRangeFrom(std::int64_t begin, std::int64_t end);
  // Any form of range (VOKRange::from, VOKRange::lastBytes, or closed);
  // throws VOKException "illegal range" (and changes nothing) unless
  // range.isLegal().
  void setByteRange(const VOKRange& range);

  // --- blocking ---
  // The whole object, or the selected range once setRangeFrom succeeded.
  VOKBufferPtr get(VOKErrorPtr& error);
  // The stored range (bytes 0 to 0 on a handle that never selected one).
  VOKBufferPtr getRange(VOKErrorPtr& error);
  // Sends the buffer given to setData with its metadata. Without a buffer it
  // sends nothing and fails with VOK_CLIENT_ERROR_NO_DATA.
  virtual void upload(VOKErrorPtr& error);
  // Copies /bucket/key of the service onto this object. The copy source stays
  // in the metadata map (a later copy replaces it); uploads never send it.
  void copyFromBucket(const std::string& bucket, const std::string& key, VOKErrorPtr& error);
  // delete:
  void deleteObject(VOKErrorPtr& error);

  // --- queued ---
  // data: (body, nullptr) or (nullptr, error). progress: bytes received over
  // the reply's Content-Length (of the range, for a ranged download).
  void getWithDataCallback(DataCallback data, ProgressCallback progress);
  // done: (true, nullptr) or (false, error). progress: bytes sent over the
  // body's length. Without a buffer nothing is sent and done gets
  // (false, VOK_CLIENT_ERROR_NO_DATA) on the worker.
  virtual void uploadWithUploadCallback(CompletionCallback done, ProgressCallback progress);
  void copyFromWithBucket(std::string bucket, std::string key, CompletionCallback done);
  void deleteWithDeleteCallback(CompletionCallback done);
  // Stops the latest queued download or upload of this handle, if it still
  // runs; from its return on none of that transfer's callbacks runs (from
  // inside a callback of the library it returns at once, and a callback
  // already running on another thread may finish). Copies and deletes
  // cannot be cancelled. Any thread.
  virtual void cancel();

  // --- the workers of the queued operations (run on a queue thread) ---
  void getCallback(const std::shared_ptr<VOKBlocks>& blocks);
  void uploadWith(const std::shared_ptr<VOKBlocks>& blocks);
  void copyFromWith(const std::shared_ptr<VOKBlocks>& blocks);
  void deleteWith(const CompletionCallback& callback);
  // Starts the ranged download on the calling thread and returns without
  // turning its event loop: the caller turns it (VOKRunLoop) for the
  // callbacks to run, on that thread.
  void getRangeWithData(DataCallback data, ProgressCallback progress);

  // --- resource URLs (no request is sent) ---
  // "http://BUCKET.HOST/KEY"; nullopt for a private bucket.
  std::optional<std::string> getResourceURL() const;
  // getResourceURL:andExpire: the plain URL for a bucket that is not
  // private; for a private one a URL signed by the bucket's token generator
  // that expires `expire` seconds from now. nullopt (and a debug line saying
  // why) when the generator is missing or answers without "VOK ID:SIGNATURE".
  // Under V4, a URL in V4's query form (X-Amz-Algorithm ... X-Amz-Signature,
  // and X-Amz-Security-Token with a session token) signed by the bucket's V4
  // signer for `accessKeyId` (the bucket's own when empty); nullopt with a
  // VOK_ERROR line for a validity outside 1 to 604800 seconds, and with a
  // debug line without signer or signature.
  std::optional<std::string> getResourceURL(const std::string& accessKeyId,
                                            std::int32_t expire) const;

  // --- fields ---
  State state() const;
  VOKBufferPtr uploadData() const;
  void setUploadData(VOKBufferPtr v);
  bool isRange() const;
  void setIsRange(bool v);
  // The connection of the latest queued download or upload; never cleared.
  std::shared_ptr<VOKURLConnection> connection() const;
  void setConnection(std::shared_ptr<VOKURLConnection> v);

  ~VOKData() override;

 protected:
  VOKData(std::shared_ptr<VOKBucket> bucket, std::string key);

  // Queues `work` on the client's queue, holding this handle until it ran.
  void enqueue(std::function<void(VOKData&)> work);

 private:
  // Builds the GET (of `fields.range` when `ranged`) and starts its driver.
  void startGet(const Fields& fields, bool ranged, DataCallback data, ProgressCallback progress);
  // The PUT of the upload buffer: its Content-Md5 and length, the metadata
  // without the copy source, the buffer as body. Refused without a buffer
  // (VOK_CLIENT_ERROR_NO_DATA) as for a bad key.
  VOKURLRequest uploadRequest(const State& state) const;
  // Stores the copy source and takes the request's snapshot in one locked
  // step (a request that lost its copy source to another thread would be an
  // empty upload over the object), then builds the PUT.
  VOKURLRequest copyRequest(const std::string& bucket, const std::string& key);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};
