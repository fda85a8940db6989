// Listings against the emulator: pages and their walk, prefixes and
// delimiters, keys of any bytes, unfinished uploads and their abort, in both
// forms and both addressing styles; bad replies and page sizes fail whole.
#include <gtest/gtest.h>

#include <algorithm>

#include "ObjectTest.h"
#include "vok/VOKConstants.h"
#include "vok/VOKData.h"
#include "vok/VOKListing.h"
#include "vok/VOKTool.h"
#include "vok/VOKXMLHandler.h"

using vok::emulator::FaultKind;
using namespace vok::test;

namespace {

// Drives VOKListing against the emulator through its blocking calls and its queued ones, expecting
// the same result from both. Objects are planted directly in the emulator, while an unfinished
// upload has to be opened with a real request. Pages are reduced to their keys for comparison, and
// the journal shows what was asked, or that nothing was sent.
class Listing : public ObjectTest {};

// Keeps the page's order, so comparing with a sorted list checks the order of the listing as well
// as its content.
std::vector<std::string> keysOf(const VOKListPage& page) {
  std::vector<std::string> keys;
  for (const auto& entry : page.entries) keys.push_back(entry.key);
  return keys;
}

// The listing's own queued call, waited for.
std::pair<std::optional<VOKListPage>, VOKErrorPtr> queuedWalk(VOKListing& listing,
                                                              const VOKListOptions& options) {
  // The callback shares ownership of both objects, so they still exist if it runs after the wait
  // below has given up.
  auto done = std::make_shared<Signal>();
  auto result = std::make_shared<std::pair<std::optional<VOKListPage>, VOKErrorPtr>>();
  listing.listAllObjectsWithCallback(options,
                                     [done, result](std::optional<VOKListPage> p, VOKErrorPtr e) {
                                       *result = {std::move(p), std::move(e)};
                                       // Set last, so that the waiting thread wakes to a result
                                       // already stored.
                                       done->set();
                                     });
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
  // that returns one.
  EXPECT_TRUE(done->waitFor(1));
  return *result;
}

// An upload the service keeps open: the initiate request alone.
std::string initiate(const std::shared_ptr<VOKBucket>& bucket, const std::string& key) {
  auto object = VOKObject::initWithBucket(bucket, key);
  // The subresource travels at the end of the key argument, which gives "big file.bin?uploads" for
  // the key used below.
  const VOKURLRequest request = object->constructRequestWithMethod(
      "POST", "", "", std::nullopt, bucket->bucketName(), key + "?uploads", nullptr);
  VOKHTTPResponsePtr response;
  VOKErrorPtr error;
  const auto body = VOKTool::executeHttpRequest(request, response, error);
  EXPECT_EQ(error, nullptr) << describe(error);
  const std::string text = body ? body->str() : "";
  const auto begin = text.find("<UploadId>");
  const auto end = text.find("</UploadId>");
  // An empty id signals failure, so the caller has to check for it before using the id.
  if (begin == std::string::npos || end == std::string::npos) return {};
  // 10 is the length of "<UploadId>", so the cut starts at the first character of the id.
  return text.substr(begin + 10, end - begin - 10);
}

TEST_F(Listing, PagesWalkAndPrefixesInBothFormsAndStyles) {
  // Two keys share a folder, and the others hold a blank, a control byte and letters outside
  // ASCII. XML 1.0 cannot carry the byte 0x01, so that key can be listed only in encoded form.
  const std::vector<std::string> keys = {
      "a/1", "a/2", "b", "my photo.jpg", std::string("ctl\x01", 4), "\xC3\xA9t\xC3\xA9"};
  for (const bool pathStyle : {false, true}) {
    SCOPED_TRACE(pathStyle ? "path style" : "bucket host");
    const std::string name = pathStyle ? "list-path" : "list-host";
    auto bucket = privateBucket(name);
    for (const auto& key : keys) emulator().putObject(name, key, "x" + key);
    auto listing = VOKListing::initWithBucket(bucket);
    auto client = VOKClient::init();
    client->setPathStyle(pathStyle);
    listing->setClient(client);

    VOKListOptions options;
    // Six keys at two to a page make three pages, so the walk has to follow two continuation
    // tokens.
    options.pageSize = 2;
    VOKErrorPtr error;
    const auto first = listing->listObjects(options, error);
    ASSERT_TRUE(first) << describe(error);
    EXPECT_EQ(first->entries.size(), 2u);
    EXPECT_TRUE(first->isTruncated);
    EXPECT_FALSE(first->nextContinuationToken.empty());
    // The first key in order is "a/1" and its content "xa/1" is four bytes long.
    EXPECT_EQ(first->entries.front().size, 4);
    EXPECT_FALSE(first->entries.front().etag.empty());
    EXPECT_FALSE(first->entries.front().lastModified.empty());

    auto sorted = keys;
    // std::string compares bytes as unsigned, so the key that begins with 0xC3 sorts last, after
    // all the ASCII ones.
    std::sort(sorted.begin(), sorted.end());
    const auto all = listing->listAllObjects(options, error);
    ASSERT_TRUE(all) << describe(error);
    EXPECT_EQ(keysOf(*all), sorted);
    // The joined result counts as complete although the pages before the last were marked
    // truncated.
    EXPECT_FALSE(all->isTruncated);
    const auto queued = queuedWalk(*listing, options);
    ASSERT_TRUE(queued.first) << describe(queued.second);
    EXPECT_EQ(keysOf(*queued.first), sorted);

    VOKListOptions folders;
    // "a/1" and "a/2" fold into the single prefix "a/", which leaves four of the six keys as
    // entries.
    folders.delimiter = "/";
    const auto top = listing->listAllObjects(folders, error);
    ASSERT_TRUE(top) << describe(error);
    EXPECT_EQ(top->commonPrefixes, std::vector<std::string>{"a/"});
    EXPECT_EQ(top->entries.size(), keys.size() - 2);
    VOKListOptions inside;
    inside.prefix = "a/";
    const auto under = listing->listObjects(inside, error);
    ASSERT_TRUE(under) << describe(error);
    // The prefix selects the keys but is not cut from them.
    EXPECT_EQ(keysOf(*under), (std::vector<std::string>{"a/1", "a/2"}));
  }
  // Without this flag the loop would pass even if no request matched the filter.
  bool asked = false;
  for (const auto& entry : emulator().journal()) {
    if (entry.target.find("list-type=2") == std::string::npos) continue;
    asked = true;
    EXPECT_NE(entry.target.find("encoding-type=url"), std::string::npos) << entry.target;
    EXPECT_EQ(entry.status, 200) << entry.target;
  }
  EXPECT_TRUE(asked);
}

// Follows one upload from its opening through the listing to its abort. The id from the listing
// must equal the one the service first gave out, since an abort needs key and id together.
TEST_F(Listing, UnfinishedUploadsAreListedAndAborted) {
  auto bucket = privateBucket("list-uploads");
  const std::string id = initiate(bucket, "big file.bin");
  ASSERT_FALSE(id.empty());
  auto listing = VOKListing::initWithBucket(bucket);
  VOKErrorPtr error;
  const auto page = listing->listUploads({}, error);
  ASSERT_TRUE(page) << describe(error);
  ASSERT_EQ(page->uploads.size(), 1u);
  EXPECT_EQ(page->uploads[0].key, "big file.bin");
  EXPECT_EQ(page->uploads[0].uploadId, id);
  EXPECT_FALSE(page->uploads[0].initiated.empty());

  Outcome aborted;
  listing->abortUploadWithCallback("big file.bin", id, aborted.completion());
  ASSERT_TRUE(aborted.wait());
  EXPECT_TRUE(aborted.ok()) << describe(aborted.error());
  const auto after = listing->listUploads({}, error);
  ASSERT_TRUE(after) << describe(error);
  EXPECT_TRUE(after->uploads.empty());
  // The id is gone after the first abort, so a second one must report 404 and not succeed quietly.
  listing->abortUpload("big file.bin", id, error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 404);
}

// Zero and a negative size are tried on both kinds of listing and on the queued walk, where the
// refusal has to arrive through the callback.
TEST_F(Listing, APageSizeUnderOneIsRefusedBeforeSending) {
  auto listing = VOKListing::initWithBucket(privateBucket("list-refused"));
  for (const std::int32_t size : {0, -1}) {
    SCOPED_TRACE(size);
    VOKListOptions options;
    options.pageSize = size;
    VOKErrorPtr error;
    EXPECT_FALSE(listing->listObjects(options, error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_INVALID_ARGUMENT);
    VOKUploadListOptions uploads;
    uploads.pageSize = size;
    EXPECT_FALSE(listing->listUploads(uploads, error));
    EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_INVALID_ARGUMENT);
    const auto queued = queuedWalk(*listing, options);
    EXPECT_FALSE(queued.first);
    ASSERT_NE(queued.second, nullptr);
    EXPECT_EQ(queued.second->code(), VOK_CLIENT_ERROR_INVALID_ARGUMENT);
  }
  // Checked after both sizes and all the calls, so one request from any of them would show.
  EXPECT_TRUE(entriesFor("list-refused").empty());
}

// A walk whose second page is no listing reports that failure, not the
// first page as the whole listing.
TEST_F(Listing, AWalkWithAnUnreadablePageFailsWhole) {
  auto bucket = privateBucket("list-bad");
  for (const char* key : {"1", "2", "3"}) emulator().putObject("list-bad", key, "x");
  // With three keys and pages of two, the first request carries no token and gets a real page; the
  // fault meets the second.
  auto fault = makeFault(FaultKind::Scripted, "GET", "continuation-token=");
  fault.scripted.status = 200;
  // Well formed at first but cut off before the root closes, and sent with status 200, so only
  // reading the document can reveal the failure.
  fault.scripted.body = "<ListBucketResult><Contents><Key>3</Key></Contents>";
  // More than one use is needed, as the blocking walk and the queued walk each reach the second
  // page.
  fault.count = 10;
  emulator().addFault(fault);
  auto listing = VOKListing::initWithBucket(bucket);
  VOKListOptions options;
  options.pageSize = 2;
  VOKErrorPtr error;
  EXPECT_FALSE(listing->listAllObjects(options, error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), VOK_CLIENT_ERROR_DOMAIN);
  EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_BAD_REPLY);
  const auto queued = queuedWalk(*listing, options);
  EXPECT_FALSE(queued.first);
  ASSERT_NE(queued.second, nullptr);
  EXPECT_EQ(queued.second->code(), VOK_CLIENT_ERROR_BAD_REPLY);
}

}  // namespace
