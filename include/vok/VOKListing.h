// The listings of one bucket: its objects a page at a time (prefix,
// delimiter, continuation, page size), all pages in one walk, its unfinished
// multipart uploads, and the abort of one of them. Keys are asked for
// URL-encoded (encoding-type=url) and decoded, so every key lists, control
// bytes included.
//
// Threads. The blocking forms run on the calling thread and send each page's
// request up to three times while a send fails; they clear the error slot on
// entry and fill it exactly when they failed. The queued forms return at
// once and run on a worker thread of the handle's client's queue, make one
// attempt per page, and call their callback once on that worker thread. A
// reply that is not the listing asked for fails the whole operation with a
// VOK_CLIENT_ERROR_BAD_REPLY error: a walk never reports part of a listing
// as all of it. A walk also ends with that error when the store does not
// move on: a page hands out a token (continuation token, or key and upload
// id markers) that an earlier page of the walk had, lists a name (key or
// common prefix) that does not sort by bytes after the last one of the
// pages before (uploads of that same key may follow with ids new to it), or
// is the 101st truncated page in a row that holds nothing. A page size
// under 1 fails with VOK_CLIENT_ERROR_INVALID_ARGUMENT before anything is
// sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vok/VOKObject.h"
#include "vok/VOKTypes.h"

// One object of a listing.
struct VOKListEntry {
  std::string key{};
  std::int64_t size = 0;
  std::string etag{};          // as the service wrote it, quotes included
  std::string lastModified{};  // as the service wrote it (ISO 8601)
};

// What one listing of objects asks for. An empty text is not sent.
struct VOKListOptions {
  std::string prefix{};
  std::string delimiter{};
  // The nextContinuationToken of the page before; empty for the first page.
  std::string continuationToken{};
  // Keys after this one only (first page).
  std::string startAfter{};
  // At most this many entries and common prefixes per page; the service may
  // send fewer.
  std::int32_t pageSize = 1000;
};

// One page of objects, or all pages of a walk.
struct VOKListPage {
  std::vector<VOKListEntry> entries{};
  // With a delimiter: the key prefixes up to and including it, each once.
  std::vector<std::string> commonPrefixes{};
  bool isTruncated = false;
  // Set when isTruncated: continuationToken of the next page.
  std::string nextContinuationToken{};
};

// One unfinished multipart upload.
struct VOKUploadEntry {
  std::string key{};
  std::string uploadId{};
  std::string initiated{};  // as the service wrote it (ISO 8601)
};

struct VOKUploadListOptions {
  std::string prefix{};
  std::string delimiter{};
  // The nextKeyMarker and nextUploadIdMarker of the page before.
  std::string keyMarker{};
  std::string uploadIdMarker{};
  std::int32_t pageSize = 1000;
};

struct VOKUploadPage {
  std::vector<VOKUploadEntry> uploads{};
  std::vector<std::string> commonPrefixes{};
  bool isTruncated = false;
  std::string nextKeyMarker{};
  std::string nextUploadIdMarker{};
};

using ListCallback = std::function<void(std::optional<VOKListPage>, VOKErrorPtr)>;
using UploadListCallback = std::function<void(std::optional<VOKUploadPage>, VOKErrorPtr)>;
// Each page of a walk, once read and admitted, on the walk's thread; it runs
// before the next page is asked for. An error returned ends the walk with
// that error.
using ListPageHandler = std::function<VOKErrorPtr(VOKListPage)>;
using UploadPageHandler = std::function<VOKErrorPtr(VOKUploadPage)>;

class VOKListing : public VOKObject {
 public:
  static std::shared_ptr<VOKListing> initWithBucket(std::shared_ptr<VOKBucket> bucket);

  // --- blocking ---
  // One page of objects.
  std::optional<VOKListPage> listObjects(const VOKListOptions& options, VOKErrorPtr& error);
  // Every page from `options` on, in order, as one page that is not
  // truncated; the first failed page fails the walk.
  std::optional<VOKListPage> listAllObjects(const VOKListOptions& options, VOKErrorPtr& error);
  // The same walk with each page handed to `onPage` as it comes, so that
  // a walk of any length is never held whole; true once the last page was
  // handed on.
  bool listAllObjects(const VOKListOptions& options, const ListPageHandler& onPage,
                      VOKErrorPtr& error);
  // One page of unfinished uploads.
  std::optional<VOKUploadPage> listUploads(const VOKUploadListOptions& options, VOKErrorPtr& error);
  // Every page of unfinished uploads from `options` on, each handed to
  // `onPage` as it comes; true once the last page was handed on.
  bool listAllUploads(const VOKUploadListOptions& options, const UploadPageHandler& onPage,
                      VOKErrorPtr& error);
  // Aborts the upload of `upload.key` named `upload.uploadId` (an entry of
  // listUploads, or one made up with those two fields); its parts are gone
  // afterwards.
  void abortUpload(const VOKUploadEntry& upload, VOKErrorPtr& error);

  // --- queued: (result, nullptr) or (nullopt, error); done: (true, nullptr)
  // or (false, error) ---
  void listObjectsWithCallback(VOKListOptions options, ListCallback callback);
  void listAllObjectsWithCallback(VOKListOptions options, ListCallback callback);
  void listUploadsWithCallback(VOKUploadListOptions options, UploadListCallback callback);
  void abortUploadWithCallback(VOKUploadEntry upload, CompletionCallback done);

 protected:
  explicit VOKListing(std::shared_ptr<VOKBucket> bucket);

 private:
  // A page's GET and its reply body, sent as the form asks (blocking: up to
  // three sends; queued: one attempt through a driver on this thread).
  using Send = std::function<VOKBufferPtr(const VOKURLRequest&, VOKErrorPtr&)>;
  std::optional<VOKListPage> objectsPage(const VOKListOptions& options, const Send& send,
                                         VOKErrorPtr& error) const;
  bool walkObjects(VOKListOptions options, const Send& send, const ListPageHandler& onPage,
                   VOKErrorPtr& error) const;
  std::optional<VOKListPage> allObjects(const VOKListOptions& options, const Send& send,
                                        VOKErrorPtr& error) const;
  std::optional<VOKUploadPage> uploadsPage(const VOKUploadListOptions& options, const Send& send,
                                           VOKErrorPtr& error) const;
  VOKURLRequest abortRequest(const VOKUploadEntry& upload) const;
  void enqueue(std::function<void(VOKListing&)> work);
};
