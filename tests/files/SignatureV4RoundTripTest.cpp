// The library signing with V4 against an emulator that checks V4 and
// nothing else (a key pair, a region other than the default): the store
// cases of the tests against Ceph, in both addressing styles, each of them
// accepted only when the signature, scope, date and payload hash are right;
// and each refusal the emulator gives when the library is set up wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "PlainHttp.h"
#include "emulator/Emulator.h"

using vok::emulator::FaultKind;
using vok::emulator::JournalEntry;
using namespace vok::test;

namespace {

constexpr const char* kKeyId = "AKIDV4ROUNDTRIP";
constexpr const char* kSecret = "v4/round+trip=secret";
constexpr const char* kRegion = "ap-southeast-2";
constexpr std::uint64_t kPartSize = 5u << 20;  // the smallest an S3-style store takes

std::unique_ptr<vok::emulator::Emulator>& storeSlot() {
  static std::unique_ptr<vok::emulator::Emulator> slot;
  return slot;
}
vok::emulator::Emulator& store() { return *storeSlot(); }

// Signs whatever scope the library names, as an application holding the
// secret would: a wrong region is then the library's setting alone.
V4SignerCallback signerFor(std::string secret) {
  return [secret = std::move(secret)](const std::string& stringToSign, const std::string& scope) {
    const auto first = scope.find('/');
    const auto second = scope.find('/', first + 1);
    return VOKTool::signV4WithKey(
        VOKTool::deriveV4SigningKey(secret, scope.substr(0, first),
                                    scope.substr(first + 1, second - first - 1), "s3"),
        stringToSign);
  };
}

std::string describe(const VOKErrorPtr& error) {
  return error ? error->description() : std::string("no error");
}

std::string detail(const VOKErrorPtr& error, const char* name) {
  if (!error) return "";
  const auto it = error->details().find(name);
  return it == error->details().end() ? "" : it->second;
}

std::string header(const VOKStringMap& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

std::string text(const VOKBufferPtr& buffer) { return buffer ? buffer->str() : "(no buffer)"; }

// Signed with V4 for the key id, in the header or in the query.
bool isV4(const JournalEntry& e) {
  return e.header("Authorization")
             .starts_with("AWS4-HMAC-SHA256 Credential=" + std::string(kKeyId) + "/") ||
         e.target.find("X-Amz-Credential=" + std::string(kKeyId) + "%2F") != std::string::npos;
}

class V4RoundTrip : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    vok::emulator::EmulatorOptions options;
    options.accessKeyId = kKeyId;
    options.secretAccessKey = kSecret;
    options.signatures = vok::emulator::SignatureCheck::V4;
    options.region = kRegion;
    options.defaultAccess = vok::emulator::BucketAccess::Private;
    storeSlot() = std::make_unique<vok::emulator::Emulator>(options);
    storeSlot()->start();
  }
  static void TearDownTestSuite() { storeSlot().reset(); }

  void SetUp() override {
    store().clearFaults();
    store().clearJournal();
    store().setClockOffset(std::chrono::seconds(0));
    client_->setServiceProfile(VOKServiceProfile::S3);
    client_->setRegion(kRegion);
    client_->setPathStyle(GetParam());
  }
  void TearDown() override { store().setClockOffset(std::chrono::seconds(0)); }

  // A bucket of its own per case and style, every request signed with V4.
  std::shared_ptr<VOKBucket> bucket(const std::string& name) {
    auto b = VOKBucket::initWithBucket(name + (GetParam() ? "-path" : "-host"));
    b->setVokHostId(store().hostId());
    b->setAcl(ACL_PRIVATE);
    b->setSigning(VOKSigning::V4);
    b->setV4Signer(signerFor(kSecret));
    b->setAccessKeyId(kKeyId);
    return b;
  }
  template <class Handle>
  std::shared_ptr<Handle> handle(std::shared_ptr<Handle> h) {
    h->setClient(client_);
    return h;
  }
  void put(const std::shared_ptr<VOKBucket>& b, const std::string& key, const std::string& bytes,
           const VOKStringMap& meta = {}) {
    auto data = handle(VOKData::initWithBucket(b, key));
    data->setData(VOKBuffer::make(bytes), "application/octet-stream");
    for (const auto& [name, value] : meta) data->setMetaKey(name, value);
    VOKErrorPtr error;
    data->upload(error);
    EXPECT_FALSE(error) << key << ": " << describe(error);
  }
  // Every request the store answered so far was signed with V4, none refused.
  void expectAllSignedAndAccepted() {
    for (const auto& e : store().journal()) {
      SCOPED_TRACE(e.method + " " + e.target);
      EXPECT_TRUE(isV4(e)) << e.header("Authorization");
      EXPECT_LT(e.status, 300) << e.status;
    }
  }

  std::shared_ptr<VOKClient> client_ = VOKClient::init();
  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Styles, V4RoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PathStyle" : "HostStyle"; });

TEST_P(V4RoundTrip, PutWithDigestAndMetadataThenHeadGetRangeAndDelete) {
  auto b = bucket("v4-objects");
  const std::string bytes = patterned(300 * 1024 + 7, 1);
  put(b, "photos/2024/cat one.bin", bytes, {{"x-amz-meta-camera", "x100"}, {"x-amz-meta-n", "7"}});
  const auto stored = store().object(b->bucketName(), "photos/2024/cat one.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, bytes);
  EXPECT_EQ(stored->meta.at("x-amz-meta-camera"), "x100");

  VOKErrorPtr error;
  auto meta = handle(VOKMeta::initWithBucket(b, "photos/2024/cat one.bin"))->getMeta(error);
  ASSERT_TRUE(meta) << describe(error);
  EXPECT_EQ(header(*meta, "x-amz-meta-n"), "7");
  EXPECT_EQ(header(*meta, "Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(header(*meta, "ETag"), "\"" + vok::emulator::testing::md5Hex(bytes) + "\"");

  auto data = handle(VOKData::initWithBucket(b, "photos/2024/cat one.bin"));
  EXPECT_EQ(text(data->get(error)), bytes);
  ASSERT_FALSE(error) << describe(error);
  data->setRangeFrom(1000, 70000);
  EXPECT_EQ(text(data->get(error)), bytes.substr(1000, 69001));
  ASSERT_FALSE(error) << describe(error);

  data->deleteObject(error);
  ASSERT_FALSE(error) << describe(error);
  EXPECT_FALSE(store().object(b->bucketName(), "photos/2024/cat one.bin"));
  expectAllSignedAndAccepted();
  handle(VOKData::initWithBucket(b, "photos/2024/cat one.bin"))->get(error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 404);
  EXPECT_EQ(detail(error, "Code"), "NoSuchKey");
  // The PUT carried the body's MD5 and SHA-256, both checked by the store.
  const auto journal = store().journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_TRUE(journal.front().hasHeader("Content-MD5"));
  EXPECT_EQ(journal.front().header("x-amz-content-sha256").size(), 64u);
}

TEST_P(V4RoundTrip, SignedURLFetchedByPlainHttpAndServerSideCopy) {
  auto b = bucket("v4-copy");
  const std::string bytes = patterned(70000, 3);
  put(b, "a/original file.bin", bytes, {{"x-amz-meta-kind", "first"}});
  const auto url =
      handle(VOKData::initWithBucket(b, "a/original file.bin"))->getResourceURL("", 300);
  ASSERT_TRUE(url);
  EXPECT_NE(url->find("X-Amz-Signature="), std::string::npos) << *url;
  const auto fetched = vok::emulator::testing::send("GET", *url);
  EXPECT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_EQ(fetched.body, bytes);

  auto copy = handle(VOKData::initWithBucket(b, "b/copy.bin"));
  VOKErrorPtr error;
  copy->copyFromBucket(b->bucketName(), "a/original file.bin", error);
  ASSERT_FALSE(error) << describe(error);
  EXPECT_EQ(text(copy->get(error)), bytes);
  auto meta = handle(VOKMeta::initWithBucket(b, "b/copy.bin"))->getMeta(error);
  ASSERT_TRUE(meta) << describe(error);
  EXPECT_EQ(header(*meta, "x-amz-meta-kind"), "first");
}

TEST_P(V4RoundTrip, ListingWithPagesPrefixesAndUnfinishedUploads) {
  auto b = bucket("v4-listing");
  const std::vector<std::string> keys{"a/1", "a/2", "a/b/3", "c", "d e", "p/1", "p/2", "p/3"};
  for (std::size_t i = 0; i < keys.size(); ++i) put(b, keys[i], patterned(100 + i));
  auto listing = handle(VOKListing::initWithBucket(b));
  VOKErrorPtr error;

  VOKListOptions folder;
  folder.prefix = "a/";
  folder.delimiter = "/";
  auto page = listing->listObjects(folder, error);
  ASSERT_TRUE(page) << describe(error);
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[1].key, "a/2");
  EXPECT_EQ(page->commonPrefixes, std::vector<std::string>{"a/b/"});

  // Pages of three: the continuation tokens are signed in the query.
  VOKListOptions small;
  small.pageSize = 3;
  auto all = listing->listAllObjects(small, error);
  ASSERT_TRUE(all) << describe(error);
  std::vector<std::string> listed;
  for (const auto& entry : all->entries) listed.push_back(entry.key);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(listed, sorted);

  // A resumable upload that fails at its second part stays unfinished until
  // it is aborted.
  const std::string path = dir_.write("unfinished.bin", patterned(kPartSize + 10));
  auto refuse = makeFault(FaultKind::ErrorStatus, "PUT", "partNumber=2&");
  refuse.count = 100;
  store().addFault(refuse);
  Outcome failed;
  auto file = handle(VOKFile::initWithBucket(b, "unfinished/part file"));
  file->setPath(path, "application/octet-stream");
  file->setPartSize(kPartSize);
  file->resumableUploadWithCallback(failed.done(), failed.onProgress());
  ASSERT_TRUE(failed.wait());
  ASSERT_FALSE(failed.success);
  store().clearFaults();
  auto uploads = listing->listUploads({}, error);
  ASSERT_TRUE(uploads) << describe(error);
  ASSERT_EQ(uploads->uploads.size(), 1u);
  EXPECT_EQ(uploads->uploads[0].key, "unfinished/part file");
  listing->abortUpload(uploads->uploads[0], error);
  ASSERT_FALSE(error) << describe(error);
  uploads = listing->listUploads({}, error);
  ASSERT_TRUE(uploads) << describe(error);
  EXPECT_TRUE(uploads->uploads.empty());

  std::set<std::string> queries;
  for (const auto& e : store().journal()) {
    for (const char* name : {"list-type=2", "continuation-token=", "delimiter=", "?uploads"}) {
      if (e.target.find(name) != std::string::npos) queries.insert(name);
    }
    EXPECT_TRUE(isV4(e)) << e.target;
  }
  EXPECT_EQ(queries.size(), 4u) << testing::PrintToString(queries);
}

TEST_P(V4RoundTrip, FileUploadAndDownloadToAFile) {
  auto b = bucket("v4-file");
  const std::string bytes = patterned((3u << 20) + 5, 4);
  auto file = handle(VOKFile::initWithBucket(b, "files/big.bin"));
  file->setPath(dir_.write("source.bin", bytes), "application/octet-stream");
  file->setMetaKey("x-amz-meta-origin", "file");
  VOKErrorPtr error;
  file->upload(error);
  ASSERT_FALSE(error) << describe(error);
  EXPECT_EQ(store().object(b->bucketName(), "files/big.bin")->meta.at("x-amz-meta-origin"), "file");

  const auto target = (dir_.path() / "copy.bin").string();
  handle(VOKFile::initWithBucket(b, "files/big.bin"))->downloadTo(target, error);
  ASSERT_FALSE(error) << describe(error);
  EXPECT_EQ(slurp(target), bytes);
  expectAllSignedAndAccepted();
}

// Four parts, three in flight: part 3 is refused until the run gives up, the
// second run continues the same upload and sends only what is not on record.
TEST_P(V4RoundTrip, ResumableUploadWithPartsInFlightResumedAfterAFailure) {
  auto b = bucket("v4-resumable");
  const std::string bytes = patterned(3 * kPartSize + 12345, 5);
  const std::string path = dir_.write("resumable.bin", bytes);
  auto refuse = makeFault(FaultKind::ErrorStatus, "PUT", "partNumber=3&");
  refuse.count = 100;
  store().addFault(refuse);
  const auto run = [&](Outcome& outcome) {
    auto file = handle(VOKFile::initWithBucket(b, "big/resumed.bin"));
    file->setPath(path, "application/octet-stream");
    file->setPartSize(kPartSize);
    file->setPartsInFlight(3);
    file->resumableUploadWithCallback(outcome.done(), outcome.onProgress());
    ASSERT_TRUE(outcome.wait());
  };
  Outcome first;
  run(first);
  ASSERT_FALSE(first.success);
  EXPECT_EQ(first.error->code(), 500) << describe(first.error);
  store().clearFaults();

  Outcome second;
  run(second);
  ASSERT_TRUE(second.success) << describe(second.error);
  EXPECT_EQ(store().object(b->bucketName(), "big/resumed.bin")->data, bytes);

  const auto journal = store().journal();
  std::set<std::string> ids;
  std::multiset<int> acceptedParts;
  for (const JournalEntry& e : journal) {
    EXPECT_TRUE(isV4(e)) << e.target;
    if (const int part = partNumberOf(e.target); part > 0) {
      ids.insert(queryValue(e.target, "uploadId"));
      if (e.status == 200) acceptedParts.insert(part);
    }
  }
  // Every part went to the first run's upload and was accepted. A part in
  // flight when the first run failed may have been accepted after the
  // client stopped listening (a slow machine), and is then sent again.
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(std::set<int>(acceptedParts.begin(), acceptedParts.end()), (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(acceptedParts.count(3), 1u);
}

TEST_P(V4RoundTrip, ResumableDownloadInRanges) {
  auto b = bucket("v4-ranges");
  // Three ranges of VOKFile::kDownloadRangeSize.
  const std::string bytes = patterned(2 * VOKFile::kDownloadRangeSize + 77, 6);
  put(b, "ranged.bin", bytes);
  store().clearJournal();
  auto file = handle(VOKFile::initWithBucket(b, "ranged.bin"));
  file->setRangesInFlight(2);
  const auto target = (dir_.path() / "ranged.bin").string();
  VOKErrorPtr error;
  file->resumableDownloadTo(target, error);
  ASSERT_FALSE(error) << describe(error);
  EXPECT_EQ(slurp(target), bytes);
  int ranges = 0;
  for (const auto& e : store().journal()) ranges += e.hasHeader("Range");
  EXPECT_EQ(ranges, 3);
  expectAllSignedAndAccepted();
}

TEST_P(V4RoundTrip, ASessionTokenIsAcceptedInHeadersAndSignedURLs) {
  client_->setSessionToken("FQoGZXIvYXdzE/token+with=chars");
  auto b = bucket("v4-token");
  put(b, "t o/k", "with a token");
  VOKErrorPtr error;
  auto data = handle(VOKData::initWithBucket(b, "t o/k"));
  EXPECT_EQ(text(data->get(error)), "with a token");
  ASSERT_FALSE(error) << describe(error);
  for (const auto& e : store().journal()) {
    EXPECT_EQ(e.header("x-amz-security-token"), client_->sessionToken());
  }
  const auto url = data->getResourceURL("", 300);
  ASSERT_TRUE(url);
  EXPECT_NE(url->find("X-Amz-Security-Token="), std::string::npos) << *url;
  const auto fetched = vok::emulator::testing::send("GET", *url);
  EXPECT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_EQ(fetched.body, "with a token");
  expectAllSignedAndAccepted();
}

// Each way the library can be set up wrong, and the store's answer to it.
TEST_P(V4RoundTrip, ASetUpThatDoesNotMatchTheStoreIsRefusedAsTheStoreSays) {
  struct Case {
    std::string name;
    std::string secret = kSecret;
    std::string region = kRegion;
    // The store's clock, moved after the bucket is set up (and a URL signed).
    std::chrono::seconds clock{0};
    bool signedURL = false;  // fetch a URL valid for 60 s instead of a GET by the library
    long status = 0;
    std::string code;
  };
  const Case cases[] = {
      {.name = "wrong secret",
       .secret = "not-the-secret",
       .status = 403,
       .code = "SignatureDoesNotMatch"},
      {.name = "wrong secret, signed URL",
       .secret = "not-the-secret",
       .signedURL = true,
       .status = 403,
       .code = "SignatureDoesNotMatch"},
      {.name = "wrong region",
       .region = "us-west-1",
       .status = 400,
       .code = "AuthorizationHeaderMalformed"},
      {.name = "wrong region, signed URL",
       .region = "us-west-1",
       .signedURL = true,
       .status = 400,
       .code = "AuthorizationQueryParametersError"},
      {.name = "store's clock 20 minutes ahead",
       .clock = std::chrono::minutes(20),
       .status = 403,
       .code = "RequestTimeTooSkewed"},
      {.name = "store's clock 20 minutes behind",
       .clock = -std::chrono::minutes(20),
       .status = 403,
       .code = "RequestTimeTooSkewed"},
      {.name = "signed URL past its validity",
       .clock = std::chrono::minutes(2),
       .signedURL = true,
       .status = 403,
       .code = "AccessDenied"},
  };
  auto good = bucket("v4-refused");
  put(good, "there", "an object that is there");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_->setRegion(c.region);
    auto b = bucket("v4-refused");
    b->setV4Signer(signerFor(c.secret));
    if (c.signedURL) {
      const auto url = handle(VOKData::initWithBucket(b, "there"))->getResourceURL("", 60);
      ASSERT_TRUE(url);
      store().setClockOffset(c.clock);
      const auto reply = vok::emulator::testing::send("GET", *url);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      EXPECT_EQ(reply.xml("Code"), c.code) << reply.body;
      store().setClockOffset(std::chrono::seconds(0));
      continue;
    }
    store().setClockOffset(c.clock);
    VOKErrorPtr error;
    EXPECT_FALSE(handle(VOKData::initWithBucket(b, "there"))->get(error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), VOK_SERVICE_ERROR_DOMAIN) << describe(error);
    EXPECT_EQ(error->code(), c.status) << describe(error);
    EXPECT_EQ(detail(error, "Code"), c.code) << describe(error);
    if (c.region != kRegion) {
      EXPECT_EQ(detail(error, "Region"), kRegion) << describe(error);
    }
    // An upload is refused the same way and stores nothing.
    auto data = handle(VOKData::initWithBucket(b, "refused"));
    data->setData(VOKBuffer::make("x"), "text/plain");
    data->upload(error);
    ASSERT_TRUE(error);
    EXPECT_EQ(detail(error, "Code"), c.code) << describe(error);
    EXPECT_FALSE(store().object(b->bucketName(), "refused"));
    store().setClockOffset(std::chrono::seconds(0));
  }
}

}  // namespace
