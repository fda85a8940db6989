// The asynchronous request driver: runs one complete request over the
// asynchronous connection on the calling thread's event loop, gathers the
// body, reports progress and calls its outcome callbacks.
//
// Every callback runs on the thread that called runWithProgress, while that
// thread turns its event loop. Progress callbacks fire before the outcome;
// the outcome fires once, in the order data, completion, metadata. After the
// connection is cancelled no callback fires. A failure always reaches them
// with an error object: one reported without any becomes a transport error
// of libcurl's "failure when receiving data" kind whose message says "the
// transfer failed without saying why".
//
// Download progress is the bytes received over the reply's Content-Length,
// always finite and within [0, 1]. A reply without Content-Length reports no
// fraction while its chunks arrive; once the body is complete, getProgress
// receives 1.0 once, just before the outcome (not when no byte came).
// Upload progress is total written over total expected, reported only while
// the expected size is known (it always is for a request with a body).
//
// Two optional additions for downloads that do not keep their body: with a
// replyHead, the reply head goes to it before any byte of the body; with a
// bodyChunk, the body of a reply below 400 goes to it chunk by chunk instead
// of into responseData (which stays empty; getData then receives that empty
// buffer). An error reply's body is kept as before, for its error document.
// An error that bodyChunk returns cancels the connection and is the outcome:
// data (nullptr, error), completion (false, error), metadata (nullopt, error).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "vok/VOKHTTPResponse.h"
#include "vok/VOKThreadSafety.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLConnectionDelegate.h"
#include "vok/VOKURLRequest.h"

class VOKHTTPRequest : public VOKURLConnectionDelegate,
                       public std::enable_shared_from_this<VOKHTTPRequest> {
 public:
  static std::shared_ptr<VOKHTTPRequest> init();
  static std::shared_ptr<VOKHTTPRequest> initWithMetaBlock(MetaCallback meta);
  static std::shared_ptr<VOKHTTPRequest> initWithGetProgress(ProgressCallback progress,
                                                             DataCallback data);
  static std::shared_ptr<VOKHTTPRequest> initWithCallback(CompletionCallback callback);
  static std::shared_ptr<VOKHTTPRequest> initWithUploadProgress(ProgressCallback progress,
                                                                CompletionCallback callback);
  ~VOKHTTPRequest() override;

  // Starts the connection on the calling thread's event loop and returns at
  // once; the caller turns that loop for events to arrive.
  void runWithProgress(const VOKURLRequest& request);

  void didReceiveResponse(VOKURLConnection& connection, VOKHTTPResponsePtr response) override;
  void didReceiveData(VOKURLConnection& connection, std::span<const std::uint8_t> chunk) override;
  void didSendBodyData(VOKURLConnection& connection, std::int64_t bytesWritten,
                       std::int64_t totalBytesWritten,
                       std::int64_t totalBytesExpectedToWrite) override;
  void connectionDidFinishLoading(VOKURLConnection& connection) override;
  void didFailWithError(VOKURLConnection& connection, VOKErrorPtr error) override;

  // The connection made by runWithProgress (synchronised: another thread may
  // read it to cancel). Its cancel() may come from any thread, and from its
  // return on no callback of this driver starts. Called from a thread that is
  // not inside a callback of the library, it also waits for a callback of
  // this driver already running on the worker, so once it returns none runs.
  // Called from inside a callback of the library (one of this driver's own,
  // or one of any other request on any thread) it returns at once: a callback
  // of this driver already running on its worker may finish, but none starts
  // afterwards. Requests may so cancel each other from their callbacks
  // without deadlock.
  std::shared_ptr<VOKURLConnection> connection() const;
  void setConnection(std::shared_ptr<VOKURLConnection> connection);
  VOKBufferPtr responseData() const;
  void setResponseData(VOKBufferPtr v);
  std::int64_t fileSize() const;
  void setFileSize(std::int64_t v);
  const ProgressCallback& getProgress() const;
  void setGetProgress(ProgressCallback v);
  const DataCallback& getData() const;
  void setGetData(DataCallback v);
  const MetaCallback& getMeta() const;
  void setGetMeta(MetaCallback v);
  const ProgressCallback& uploadProgress() const;
  void setUploadProgress(ProgressCallback v);
  const CompletionCallback& callback() const;
  void setCallback(CompletionCallback v);
  const VOKHTTPResponsePtr& response() const;
  void setResponse(VOKHTTPResponsePtr v);
  const ReplyHeadCallback& replyHead() const;
  void setReplyHead(ReplyHeadCallback v);
  const BodyChunkCallback& bodyChunk() const;
  void setBodyChunk(BodyChunkCallback v);

 private:
  VOKHTTPRequest();

  struct Impl;
  std::unique_ptr<Impl> impl_;

  // Body bytes of the current reply so far, kept or streamed.
  std::uint64_t received() const;
};
