// Listings against the emulator: pages and their walk, prefixes and
// delimiters, keys of any bytes, unfinished uploads and their abort, in both
// forms and both addressing styles; bad replies and page sizes fail whole.
#include <gtest/gtest.h>

#include <algorithm>

#include "ObjectTest.h"
#include "ScriptedListing.h"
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
  listing->abortUploadWithCallback(page->uploads[0], aborted.completion());
  ASSERT_TRUE(aborted.wait());
  EXPECT_TRUE(aborted.ok()) << describe(aborted.error());
  const auto after = listing->listUploads({}, error);
  ASSERT_TRUE(after) << describe(error);
  EXPECT_TRUE(after->uploads.empty());
  listing->abortUpload({.key = "big file.bin", .uploadId = id}, error);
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

// `empty` truncated pages with nothing on them, then one with a key.
std::vector<ScriptedPage> emptyPagesThenOne(int empty) {
  std::vector<ScriptedPage> pages;
  for (int i = 0; i < empty; ++i) {
    pages.push_back({i == 0 ? "" : "e" + std::to_string(i), {}, "e" + std::to_string(i + 1)});
  }
  pages.push_back({"e" + std::to_string(empty), {"z"}, ""});
  return pages;
}

// A store that hands out tokens but does not move on ends the walk, in
// every form, after the page that shows it, where it used to walk for ever.
TEST_F(Listing, AWalkThatDoesNotMoveOnEndsInEveryForm) {
  struct Case {
    const char* name;
    std::vector<ScriptedPage> pages;
    bool whole;            // the walk ends with the listing, not an error
    std::size_t requests;  // list requests of one walk
  };
  const std::vector<Case> cases = {
      {"tokens that cycle A, B, A",
       {{"", {"a"}, "A"}, {"A", {"b"}, "B"}, {"B", {"c"}, "A"}},
       false,
       3},
      {"a fresh token with the same keys",
       {{"", {"a", "b"}, "A"}, {"A", {"a", "b"}, "B"}, {"B", {"a", "b"}, "C"}},
       false,
       2},
      {"100 empty truncated pages", emptyPagesThenOne(100), true, 101},
      {"101 empty truncated pages", emptyPagesThenOne(101), false, 101},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetEmulator();
    const std::string name = "list-stuck-" + std::to_string(++n);
    auto listing = VOKListing::initWithBucket(privateBucket(name));
    scriptObjectPages(c.pages);
    // How a walk ended, and that it sent no more than the pages it read.
    const auto expectEnd = [&](bool whole, const VOKErrorPtr& error) {
      EXPECT_EQ(whole, c.whole) << (error ? describe(error) : "no error");
      if (!c.whole) {
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain(), VOK_CLIENT_ERROR_DOMAIN);
        EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_BAD_REPLY) << describe(error);
      }
      EXPECT_EQ(waitForEntries(name, {}, c.requests).size(), c.requests);
      emulator().clearJournal();
    };

    VOKErrorPtr error;
    const auto blocking = listing->listAllObjects({}, error);
    expectEnd(blocking.has_value(), error);
    if (blocking) {
      EXPECT_EQ(keysOf(*blocking), std::vector<std::string>{"z"});
    }
    const auto queued = queuedWalk(*listing, {});
    expectEnd(queued.first.has_value(), queued.second);
    // Page by page: every page before the one that shows the fault, and
    // not that one.
    std::size_t handed = 0;
    const bool walked = listing->listAllObjects(
        {},
        [&](const VOKListPage&) -> VOKErrorPtr {
          ++handed;
          return nullptr;
        },
        error);
    expectEnd(walked, error);
    EXPECT_EQ(handed, c.whole ? c.requests : c.requests - 1);
  }
}

// Each page is handed on before the next is asked for, and an error the
// handler returns ends the walk with it.
TEST_F(Listing, APageWalkHandsOnEachPageAndStopsAtTheHandlersError) {
  auto bucket = privateBucket("list-paged");
  for (const char* key : {"1", "2", "3", "4", "5"}) emulator().putObject("list-paged", key, "x");
  auto listing = VOKListing::initWithBucket(bucket);
  VOKListOptions options;
  options.pageSize = 2;
  std::vector<std::vector<std::string>> pages;
  VOKErrorPtr error;
  ASSERT_TRUE(listing->listAllObjects(
      options,
      [&](const VOKListPage& page) -> VOKErrorPtr {
        pages.push_back(keysOf(page));
        // The page was read before the next request went out.
        EXPECT_EQ(waitForEntries("list-paged", {}, pages.size()).size(), pages.size());
        return nullptr;
      },
      error))
      << describe(error);
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"1", "2"}, {"3", "4"}, {"5"}}));

  resetEmulator();
  const auto stop = std::make_shared<VOKError>("test", 7);
  std::size_t handed = 0;
  EXPECT_FALSE(listing->listAllObjects(
      options,
      [&](const VOKListPage&) -> VOKErrorPtr {
        ++handed;
        return stop;
      },
      error));
  EXPECT_EQ(error, stop);
  EXPECT_EQ(handed, 1U);
  EXPECT_EQ(waitForEntries("list-paged").size(), 1U);
}

// The uploads walk: every upload of a store that moves on (uploads of one
// key come in the order they began, whatever their ids), and an error for
// one that hands out fresh markers with the same uploads.
TEST_F(Listing, AnUploadWalkListsEveryUploadAndEndsWhenTheStoreDoesNot) {
  auto bucket = privateBucket("list-upload-walk");
  std::vector<std::string> ids;
  for (const char* key : {"a", "a", "a", "b", "c", "c"}) ids.push_back(initiate(bucket, key));
  auto listing = VOKListing::initWithBucket(bucket);
  VOKUploadListOptions options;
  options.pageSize = 1;
  std::vector<std::string> listed;
  VOKErrorPtr error;
  ASSERT_TRUE(listing->listAllUploads(
      options,
      [&](const VOKUploadPage& page) -> VOKErrorPtr {
        for (const auto& upload : page.uploads) listed.push_back(upload.uploadId);
        return nullptr;
      },
      error))
      << describe(error);
  EXPECT_EQ(listed, ids);

  auto fault = makeFault(FaultKind::Scripted, "GET", "[?&]uploads(&|=|$)");
  fault.count = 300;
  fault.scripted.body =
      "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><NextKeyMarker>b"
      "</NextKeyMarker><NextUploadIdMarker>1</NextUploadIdMarker><Upload><Key>a</Key><UploadId>1"
      "</UploadId></Upload><Upload><Key>b</Key><UploadId>2</UploadId></Upload>"
      "</ListMultipartUploadsResult>";
  emulator().addFault(fault);
  // The second page asks with the markers "b" and "1"; its reply hands the
  // same ones out again.
  std::size_t handed = 0;
  EXPECT_FALSE(listing->listAllUploads(
      {},
      [&](const VOKUploadPage&) -> VOKErrorPtr {
        ++handed;
        return nullptr;
      },
      error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_BAD_REPLY) << describe(error);
  EXPECT_EQ(handed, 1U);
}

}  // namespace
