// Resource URLs: plain ones for public buckets, signed ones that the service
// accepts until they expire, and what a broken token generator gives.
#include <gtest/gtest.h>

#include <chrono>

#include "ObjectTest.h"
#include "PlainHttp.h"
#include "vok/VOKData.h"

using namespace vok::test;
namespace http = vok::emulator::testing;

namespace {

// The tests compare the URL's text with the arguments the token generator was given. Where
// acceptance matters they fetch the URL with a plain HTTP request, so that only what the URL
// itself carries can open a private object.
class ResourceURL : public ObjectTest {};

// One call's six arguments in the order they were passed; the tests read the expiry at index 3 and
// the signed resource at index 5.
struct GeneratorCall {
  std::vector<std::string> arguments;
};

// Records every call and answers with `answer` (or signs when it is empty).
TokenCallback recordingGenerator(std::shared_ptr<std::vector<GeneratorCall>> calls,
                                 std::optional<std::string> answer = std::nullopt) {
  // The call list is held by shared pointer, so every copy of this callback appends to the list
  // the test reads. Only nullopt leads to real signing; any string given as the answer is returned
  // as it stands.
  return [calls, answer, sign = signingTokenGenerator()](
             const std::string& a, const std::string& b, const std::string& c, const std::string& d,
             const std::string& e, const std::string& f) {
    calls->push_back({{a, b, c, d, e, f}});
    return answer ? *answer : sign(a, b, c, d, e, f);
  };
}

TEST_F(ResourceURL, APublicBucketGivesThePlainURLFromBothForms) {
  emulator().putObject("url-public", "dir/obj.txt", "public bytes");
  // An ACL of 7 is checked beside the two named public values and has to give the same plain URL.
  for (const std::int32_t acl : {ACL_PUBLIC_READ, ACL_PUBLIC_READ_WRITE, 7}) {
    SCOPED_TRACE(acl);
    auto bucket = publicBucket("url-public", acl);
    auto calls = std::make_shared<std::vector<GeneratorCall>>();
    bucket->setGenerateToken(recordingGenerator(calls));
    auto data = VOKData::initWithBucket(bucket, "dir/obj.txt");
    const std::string plain = objectURL("url-public", "dir/obj.txt");
    EXPECT_EQ(data->getResourceURL(), plain);
    // On a public bucket the key id and lifetime change nothing: 60 seconds and -100 seconds both
    // give the plain URL, and the generator is not called.
    EXPECT_EQ(data->getResourceURL("any id", 60), plain);
    EXPECT_EQ(data->getResourceURL("", -100), plain);
    EXPECT_TRUE(calls->empty());
    const auto reply = http::send("GET", plain);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "public bytes");
  }
}

TEST_F(ResourceURL, APrivateBucketGivesASignedURLThatTheServiceAccepts) {
  emulator().putObject("url-private", "dir/obj.txt", "private bytes");
  auto bucket = privateBucket("url-private");
  auto calls = std::make_shared<std::vector<GeneratorCall>>();
  bucket->setGenerateToken(recordingGenerator(calls));
  auto data = VOKData::initWithBucket(bucket, "dir/obj.txt");
  // Without a key id and a lifetime a private bucket has nothing to sign with, so the result is
  // nullopt and the generator stays untouched.
  EXPECT_EQ(data->getResourceURL(), std::nullopt);
  EXPECT_TRUE(calls->empty());

  LogCapture log;
  const auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The expiry is the current time plus 300, read somewhere between these two clock readings. If
  // the call starts at second 1000 and ends at 1001, both 1300 and 1301 are right, and a
  // comparison with one value would fail whenever the second ticks over.
  const long long before = seconds() + 300;
  const auto url = data->getResourceURL(kAccessKeyId, 300);
  const long long after = seconds() + 300;
  ASSERT_TRUE(url);
  ASSERT_EQ(calls->size(), 1u);
  const auto& args = calls->front().arguments;
  const std::string expiry = args[3];
  // The signed resource names the bucket in its path although the URL carries the bucket in its
  // host, so the two strings are not interchangeable.
  EXPECT_EQ(args,
            (std::vector<std::string>{"GET", "", "", expiry, "", "/url-private/dir/obj.txt"}));
  EXPECT_GE(std::stoll(expiry), before);
  EXPECT_LE(std::stoll(expiry), after);
  const std::string prefix = objectURL("url-private", "dir/obj.txt") +
                             "?VOKAccessKeyId=" + kAccessKeyId + "&Expires=" + expiry +
                             "&Signature=";
  ASSERT_EQ(url->rfind(prefix, 0), 0u) << *url;
  EXPECT_TRUE(log.contains(std::string("VOK_DEBUG: auth:") + VOKLog::maskText()));
  // Signing the recorded arguments again gives the token in its raw form; the signature in the URL
  // is percent-encoded and couldn't be searched for directly. The part after the first colon is
  // the signature, and no log line may hold it.
  const std::string token =
      signingTokenGenerator()(args[0], args[1], args[2], args[3], args[4], args[5]);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(token.substr(token.find(':') + 1)), std::string::npos) << line;
  }

  const auto reply = http::send("GET", *url);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "private bytes");
  // The same URL without its query is refused, which proves that the query is what grants access
  // above.
  EXPECT_EQ(http::send("GET", objectURL("url-private", "dir/obj.txt")).status, 403);

  // A negative lifetime is not rejected when the URL is built: -60 gives a signed URL whose expiry
  // is already a minute past, and it is the service that turns it down.
  const auto expired = data->getResourceURL(kAccessKeyId, -60);
  ASSERT_TRUE(expired);
  const auto refused = http::send("GET", *expired);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.xml("Code"), "AccessDenied");
}

TEST_F(ResourceURL, OnlyTheSignatureIsEncoded) {
  auto bucket = privateBucket("url-encoded");
  auto calls = std::make_shared<std::vector<GeneratorCall>>();
  // The token is split at its first colon only. The signature is then "a+b/c=d:e", and its own
  // colon is encoded as %3A, along with + as %2B, / as %2F and = as %3D.
  bucket->setGenerateToken(recordingGenerator(calls, "VOK id:a+b/c=d:e"));
  auto data = VOKData::initWithBucket(bucket, "k");
  // The id in the URL comes from this argument, not from the token's "VOK id", and its space,
  // slash and plus stay as they are.
  const auto url = data->getResourceURL("id with/odd+chars", 10);
  ASSERT_TRUE(url);
  const std::string expiry = calls->at(0).arguments[3];
  EXPECT_EQ(*url, objectURL("url-encoded", "k") + "?VOKAccessKeyId=id with/odd+chars&Expires=" +
                      expiry + "&Signature=a%2Bb%2Fc%3Dd%3Ae");
}

TEST_F(ResourceURL, ABrokenGeneratorGivesNoURLAndSaysWhy) {
  const struct Case {
    std::string name;
    TokenCallback generator;
    std::string reason;
  } cases[] = {
      {"missing", nullptr, "no token generator"},
      {"empty answer", [](auto&&...) { return std::string(); }, "an empty token"},
      {"no colon", [](auto&&...) { return std::string("VOK signature"); }, "without \":\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bucket = privateBucket("url-broken");
    bucket->setGenerateToken(c.generator);
    // The capture has to exist before the URL is asked for, because the reason is given only in
    // the log and the return value is the same nullopt in each case.
    LogCapture log;
    EXPECT_EQ(VOKData::initWithBucket(bucket, "k")->getResourceURL(kAccessKeyId, 60), std::nullopt);
    bool said = false;
    for (const auto& line : log.lines()) {
      // Both phrases must stand in one line; a reason logged apart from the refusal doesn't count.
      if (line.find("no resource URL") != std::string::npos &&
          line.find(c.reason) != std::string::npos) {
        said = true;
      }
    }
    EXPECT_TRUE(said) << "no debug line names the reason";
  }
}

TEST_F(ResourceURL, TheEmptyKeyGetsNoURLAndNoSignature) {
  for (const char* key : {""}) {
    SCOPED_TRACE(key);
    auto calls = std::make_shared<std::vector<GeneratorCall>>();
    auto bucket = privateBucket("url-keys");
    bucket->setGenerateToken(recordingGenerator(calls));
    auto object = VOKData::initWithBucket(bucket, key);
    EXPECT_EQ(object->getResourceURL(kAccessKeyId, 60), std::nullopt);
    // The refusal comes before signing, so no token is ever made for such a request.
    EXPECT_TRUE(calls->empty());
    // Making the same bucket public sends the same handle down the unsigned path, which must
    // refuse too.
    bucket->setAcl(ACL_PUBLIC_READ);
    EXPECT_EQ(object->getResourceURL(), std::nullopt);
  }
}

// A key's query and fragment bytes are encoded: the URL and the signed
// resource name that one object.
TEST_F(ResourceURL, AKeyHoldingQueryBytesIsEncodedInTheURLAndTheSignedResource) {
  auto calls = std::make_shared<std::vector<GeneratorCall>>();
  auto bucket = privateBucket("url-keys");
  bucket->setGenerateToken(recordingGenerator(calls));
  // The ? becomes %3F and the # becomes %23, while = stays. Left raw, the ? would start the query
  // and the # would cut off the rest, so the URL would name the object "a".
  const auto url = VOKData::initWithBucket(bucket, "a?x=1#b")->getResourceURL(kAccessKeyId, 60);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->rfind(objectURL("url-keys", "a%3Fx=1%23b") + "?VOKAccessKeyId=", 0), 0u) << *url;
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ(calls->front().arguments.at(5), "/url-keys/a%3Fx=1%23b");
}

}  // namespace
