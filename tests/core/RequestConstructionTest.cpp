// Building and signing requests: header order, the six strings the token
// generator receives, the signing rule and the canonical header string.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/system/HTTPDate.h"
#include "vok/VOKBucket.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKObject.h"
#include "vok/VOKTool.h"

namespace {

// Builds requests through constructRequestWithMethod and inspects them without sending any.
// SignedBucket ties a bucket to a generator that appends its arguments to a shared list, so a test
// can compare the finished request with what was handed over for signing. The access level must be
// set before construction, because the decision to sign is taken there. Two tests also read the
// log: they install a sink, switch logging on for a single construction, and undo both before they
// look at the collected lines.
struct TokenCall {
  std::vector<std::string> args;
};

// A bucket whose generator records every call and answers a fixed token.
struct SignedBucket {
  std::shared_ptr<VOKBucket> bucket = VOKBucket::initWithBucket("photos");
  // The generator captures this pointer by value, so the list lives as long as either the fixture
  // or the callback stored in the bucket.
  std::shared_ptr<std::vector<TokenCall>> calls = std::make_shared<std::vector<TokenCall>>();

  explicit SignedBucket(std::int32_t acl) {
    bucket->setAcl(acl);
    bucket->setVokHostId("localhost:9");
    bucket->setGenerateToken([calls = calls](const std::string& a, const std::string& b,
                                             const std::string& c, const std::string& d,
                                             const std::string& e, const std::string& f) {
      // Tests read these by position: method, digest, content type, date, canonical headers,
      // resource. args[4] is therefore the canonical header string.
      calls->push_back({{a, b, c, d, e, f}});
      return std::string("VOK AKID:c2lnbmF0dXJl");
    });
  }
};

std::vector<std::string> headerNames(const VOKURLRequest& request) {
  std::vector<std::string> names;
  for (const auto& header : request.headers()) names.push_back(header.first);
  return names;
}

// The exemption under public read holds for the exact text "GET" only: "get" is signed, so the
// method is compared with case, and HEAD is signed too. Levels such as 3 and -1 fall on the
// signing side.
TEST(RequestConstruction, SigningRuleByLevelAndMethod) {
  struct Case {
    std::int32_t acl;
    const char* method;
    bool signed_;
  };
  const Case cases[] = {
      {ACL_PRIVATE, "GET", true},
      {ACL_PRIVATE, "PUT", true},
      {ACL_PRIVATE, "DELETE", true},
      {ACL_PUBLIC_READ, "GET", false},
      {ACL_PUBLIC_READ, "get", true},
      {ACL_PUBLIC_READ, "HEAD", true},
      {ACL_PUBLIC_READ, "PUT", true},
      {ACL_PUBLIC_READ, "POST", true},
      {ACL_PUBLIC_READ, "DELETE", true},
      {ACL_PUBLIC_READ_WRITE, "GET", false},
      {ACL_PUBLIC_READ_WRITE, "PUT", false},
      {ACL_PUBLIC_READ_WRITE, "DELETE", false},
      {3, "GET", true},
      {-1, "HEAD", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.acl) + " " + c.method);
    // A new fixture for each row keeps the call count at 0 or 1; a shared one would add the counts
    // up.
    SignedBucket fixture(c.acl);
    auto object = VOKObject::initWithBucket(fixture.bucket, "a.txt");
    auto request = object->constructRequestWithMethod(c.method, "", "", std::nullopt, "photos",
                                                      "a.txt", nullptr);
    // The rule is asked again after construction and must agree with what construction did. The
    // call count is read after this line, so it also shows that asking the rule does not run the
    // generator.
    EXPECT_EQ(VOKTool::isNeedAddAuthWithRequest(request, fixture.bucket), c.signed_);
    EXPECT_EQ(fixture.calls->size(), c.signed_ ? 1u : 0u);
    EXPECT_EQ(request.valueForHTTPHeaderField("Authorization").has_value(), c.signed_);
  }
}

// Every optional part is set here, so one request shows the complete header order and all six
// generator arguments.
TEST(RequestConstruction, HeaderOrderAndTokenInput) {
  SignedBucket fixture(ACL_PRIVATE);
  auto object = VOKObject::initWithBucket(fixture.bucket, "dir/a.txt");
  auto range = std::make_shared<VOKRange>(0, 99);
  // Beta is listed first on purpose: both the request headers and the canonical string must come
  // out with alpha first.
  const VOKStringMap meta = {{"x-vok-meta-beta", "2"}, {"x-vok-meta-alpha", "1"}};
  auto request = object->constructRequestWithMethod("PUT", "XrY7u+Ae7tCTyyK7j1rNww==", "text/plain",
                                                    meta, "photos", "dir/a.txt", range);

  EXPECT_EQ(request.URL(), "http://photos.localhost:9/dir/a.txt");
  EXPECT_EQ(request.HTTPMethod(), "PUT");
  EXPECT_EQ(request.cachePolicy(), 1);
  EXPECT_EQ(request.timeoutInterval(), 0.0);
  const std::vector<std::string> expected = {
      "Range",        "Content-Md5", "Authorization",    "Date",
      "Content-Type", "User-Agent",  "x-vok-meta-alpha", "x-vok-meta-beta"};
  EXPECT_EQ(headerNames(request), expected);
  // Both ends of an HTTP byte range are inclusive, so VOKRange(0, 99) asks for 100 bytes.
  EXPECT_EQ(request.valueForHTTPHeaderField("Range"), "bytes=0-99");
  EXPECT_EQ(request.valueForHTTPHeaderField("Authorization"), "VOK AKID:c2lnbmF0dXJl");
  EXPECT_EQ(request.valueForHTTPHeaderField("User-Agent"),
            VOKClient::sharedInstanceManage()->myAgent());

  ASSERT_EQ(fixture.calls->size(), 1u);
  const auto& args = fixture.calls->front().args;
  // The date is read back from the request because the signature only matches if the generator saw
  // the very text that the header carries. In the canonical string each name:value pair ends with
  // a newline, the last one included.
  const std::vector<std::string> token = {"PUT",
                                          "XrY7u+Ae7tCTyyK7j1rNww==",
                                          "text/plain",
                                          *request.valueForHTTPHeaderField("Date"),
                                          "x-vok-meta-alpha:1\nx-vok-meta-beta:2\n",
                                          "/photos/dir/a.txt"};
  EXPECT_EQ(args, token);
}

// An empty digest and a null range drop their headers, while an empty content type still gives a
// header with an empty value. The generator gets empty strings in those places, so the later
// arguments do not shift, and the query stays in the resource.
TEST(RequestConstruction, EmptyArgumentsAndQueryInKey) {
  SignedBucket fixture(ACL_PRIVATE);
  auto object = VOKObject::initWithBucket(fixture.bucket, "big.bin");
  auto request = object->constructRequestWithMethod("POST", "", "", VOKStringMap{}, "photos",
                                                    "big.bin?uploads", nullptr);
  EXPECT_EQ(request.URL(), "http://photos.localhost:9/big.bin?uploads");
  EXPECT_FALSE(request.valueForHTTPHeaderField("Content-Md5"));
  EXPECT_FALSE(request.valueForHTTPHeaderField("Range"));
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type"), "");
  const std::vector<std::string> expected = {"Authorization", "Date", "Content-Type", "User-Agent"};
  EXPECT_EQ(headerNames(request), expected);
  ASSERT_EQ(fixture.calls->size(), 1u);
  const auto& args = fixture.calls->front().args;
  EXPECT_EQ(args[1], "");
  EXPECT_EQ(args[2], "");
  EXPECT_EQ(args[4], "");
  EXPECT_EQ(args[5], "/photos/big.bin?uploads");
}

TEST(RequestConstruction, ServiceHeaderReplacesFixedHeaderOfSameName) {
  SignedBucket fixture(ACL_PUBLIC_READ_WRITE);
  auto object = VOKObject::initWithBucket(fixture.bucket, "k");
  // Header names match without regard to case, so content-type overwrites Content-Type instead of
  // adding a fourth header. The bucket is public read-write, which keeps Authorization out of the
  // count below.
  auto request = object->constructRequestWithMethod(
      "PUT", "", "text/plain", VOKStringMap{{"content-type", "image/png"}}, "photos", "k", nullptr);
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type"), "image/png");
  EXPECT_EQ(headerNames(request).size(), 3u);  // Date, Content-Type, User-Agent
}

TEST(RequestConstruction, CanonicalOrderIsByteOrder) {
  // Upper case bytes come before lower case ones, and in the second place '-' (0x2D) comes before
  // 'l' (0x6C), so a-x precedes alpha.
  EXPECT_EQ(VOKTool::sortArray({"beta", "alpha", "a-x", "X-b", "B"}),
            (std::vector<std::string>{"B", "X-b", "a-x", "alpha", "beta"}));

  SignedBucket fixture(ACL_PRIVATE);
  auto object = VOKObject::initWithBucket(fixture.bucket, "k");
  std::vector<std::string> lines;
  std::mutex linesMutex;
  VOKLog::setSink([&](std::string_view line) {
    std::lock_guard lock(linesMutex);
    lines.emplace_back(line);
  });
  VOKLog::enableLog(true);
  object->constructRequestWithMethod("PUT", "", "", VOKStringMap{{"a-x", "2"}, {"X-b", "1"}},
                                     "photos", "k", nullptr);
  VOKLog::enableLog(false);
  // The sink refers to local variables, so it has to be removed before they go out of scope.
  VOKLog::setSink(nullptr);

  ASSERT_EQ(fixture.calls->size(), 1u);
  EXPECT_EQ(fixture.calls->front().args[4], "X-b:1\na-x:2\n");
  // Two key lines and the request line are the least expected; stopping here also guards the
  // indexing below.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "VOK_DEBUG: key:X-b");
  EXPECT_EQ(lines[1], "VOK_DEBUG: key:a-x");
  bool sawRequest = false;
  for (const auto& line : lines) {
    // The signature part of the token may not show up in any line, and the line describing the
    // request must contain the mask text.
    EXPECT_EQ(line.find("c2lnbmF0dXJl"), std::string::npos) << line;
    if (line.rfind("VOK_DEBUG: the request :", 0) == 0) {
      sawRequest = true;
      EXPECT_NE(line.find(VOKLog::maskText()), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(sawRequest);
}

// A missing generator does not make construction fail: the caller still gets a request, without
// Authorization, and the log gives the reason.
TEST(RequestConstruction, MissingGeneratorSendsUnsignedAndSaysWhy) {
  auto bucket = VOKBucket::initWithBucket("nogen");
  bucket->setAcl(ACL_PRIVATE);
  bucket->setGenerateToken(nullptr);
  auto object = VOKObject::initWithBucket(bucket, "k");
  std::vector<std::string> lines;
  VOKLog::setSink([&](std::string_view line) { lines.emplace_back(line); });
  VOKLog::enableLog(true);
  auto request =
      object->constructRequestWithMethod("GET", "", "", std::nullopt, "nogen", "k", nullptr);
  VOKLog::enableLog(false);
  VOKLog::setSink(nullptr);
  EXPECT_FALSE(request.valueForHTTPHeaderField("Authorization"));
  bool explained = false;
  for (const auto& line : lines) explained |= line.find("no token generator") != std::string::npos;
  EXPECT_TRUE(explained);
}

TEST(RequestConstruction, DateHeaderIsCurrentHTTPDate) {
  auto bucket = VOKBucket::initWithBucket("photos");
  bucket->setAcl(ACL_PUBLIC_READ_WRITE);
  auto object = VOKObject::initWithBucket(bucket, "k");
  auto request =
      object->constructRequestWithMethod("GET", "", "", std::nullopt, "photos", "k", nullptr);
  auto date = request.valueForHTTPHeaderField("Date");
  ASSERT_TRUE(date);
  auto parsed = vok::platform::parseHTTPDate(*date);
  ASSERT_TRUE(parsed) << *date;
  // The absolute difference allows a clock gap in either direction. HTTP dates carry whole seconds
  // only, so an exact comparison would fail.
  auto skew = std::chrono::abs(std::chrono::system_clock::now() - *parsed);
  EXPECT_LT(skew, std::chrono::minutes(5)) << *date;
}

}  // namespace
