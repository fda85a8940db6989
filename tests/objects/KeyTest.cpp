// Any non-empty key names one object: what may not stand in a URL path as
// itself is percent-encoded once, the same way in the request path, the
// signed resource, the copy source and resource URLs, so every key
// round-trips through every operation and through a signed URL that plain
// libcurl fetches.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "ObjectTest.h"
#include "vok/VOKData.h"
#include "vok/VOKMeta.h"

using namespace vok::test;

namespace {

class Keys : public ObjectTest {};

struct FetchResult {
  long status = 0;
  std::string body;
};

// A GET by plain libcurl: its own URL handling, no option of the library's.
FetchResult fetch(const std::string& url) {
  FetchResult result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) -> size_t {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  }
  curl_easy_cleanup(curl);
  return result;
}

TEST_F(Keys, EveryNonEmptyKeyRoundTripsThroughEveryOperationAndASignedURL) {
  struct Case {
    std::string name;
    std::string key;
    std::string path;  // as sent, after "/"
  };
  const std::string longKey = std::string(1008, 'k') + "/long key \xC3\xA9 end";
  const std::string longPath = std::string(1008, 'k') + "/long%20key%20%C3%A9%20end";
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"blank", "my photo.jpg", "my%20photo.jpg"},
      {"plus", "a+b", "a%2Bb"},
      {"percent", "100%", "100%25"},
      {"percent escape", "a%20b", "a%2520b"},
      {"question mark", "what?x=1", "what%3Fx=1"},
      {"hash", "a#b", "a%23b"},
      {"ampersand", "a&b", "a&b"},
      {"equals", "a=b", "a=b"},
      {"semicolon", "a;b", "a;b"},
      {"colon and at", "user@host:1", "user@host:1"},
      {"e acute", "caf\xC3\xA9", "caf%C3%A9"},
      {"emoji", "\xF0\x9F\x98\x80.txt", "%F0%9F%98%80.txt"},
      {"control bytes", std::string("a\tb\x01\x7F", 5), "a%09b%01%7F"},
      {"double slash", "a//b", "a//b"},
      {"dot segments", "../x", "%2E%2E/x"},
      {"dot in the middle", "a/./b/..c", "a/%2E/b/..c"},
      {"1,024 bytes", longKey, longPath},
  };
  ASSERT_EQ(longKey.size(), 1024u);
  auto bucket = privateBucket("keys");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetEmulator();
    const std::string body = "the object " + c.name;
    auto object = VOKData::initWithBucket(bucket, c.key);
    object->setData(VOKBuffer::make(body), "text/plain");
    VOKErrorPtr error;
    object->upload(error);
    ASSERT_EQ(error, nullptr) << describe(error);
    // Sent with the path named, its signature accepted.
    const auto put = waitForEntries("keys", "/" + c.path);
    ASSERT_FALSE(put.empty());
    EXPECT_EQ(put.front().method, "PUT");
    EXPECT_EQ(put.front().status, 200);

    const auto headers = VOKMeta::initWithBucket(bucket, c.key)->getMeta(error);
    ASSERT_EQ(error, nullptr) << describe(error);
    ASSERT_TRUE(headers);
    const auto got = object->get(error);
    ASSERT_EQ(error, nullptr) << describe(error);
    EXPECT_EQ(got->str(), body);

    // The copy source carries the key encoded alike, not trimmed.
    auto copy = VOKData::initWithBucket(bucket, c.key + " copy");
    copy->copyFromBucket("keys", c.key, error);
    const auto copies = waitForEntries("keys", "/" + c.path + "%20copy");
    ASSERT_FALSE(copies.empty());
    EXPECT_EQ(copies.front().header("x-vok-copy-source"), "/keys/" + c.path);
    ASSERT_EQ(error, nullptr) << describe(error);
    const auto copied = copy->get(error);
    ASSERT_EQ(error, nullptr) << describe(error);
    EXPECT_EQ(copied->str(), body);
    // The service holds the key itself, decoded from the path once.
    EXPECT_TRUE(emulator().object("keys", c.key));

    const auto url = object->getResourceURL(kAccessKeyId, 300);
    ASSERT_TRUE(url);
    EXPECT_NE(url->find("/" + c.path + "?VOKAccessKeyId="), std::string::npos) << *url;
    const FetchResult fetched = fetch(*url);
    EXPECT_EQ(fetched.status, 200) << fetched.body;
    EXPECT_EQ(fetched.body, body);

    object->deleteObject(error);
    ASSERT_EQ(error, nullptr) << describe(error);
    copy->deleteObject(error);
    ASSERT_EQ(error, nullptr) << describe(error);
    EXPECT_EQ(object->get(error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), 404);
  }
}

// The trimming of metadata values never reached the copy source: a source
// key with a blank at its end is another key than the one without.
TEST_F(Keys, ACopySourceWithATrailingBlankNamesThatKey) {
  auto bucket = privateBucket("keys-trailing");
  emulator().putObject("keys-trailing", "a", "without");
  auto source = VOKData::initWithBucket(bucket, "a ");
  source->setData(VOKBuffer::make("with"), "text/plain");
  VOKErrorPtr error;
  source->upload(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  auto copy = VOKData::initWithBucket(bucket, "b");
  copy->copyFromBucket("keys-trailing", "a ", error);
  const auto sent = waitForEntries("keys-trailing", "/b");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().header("x-vok-copy-source"), "/keys-trailing/a%20");
  ASSERT_EQ(error, nullptr) << describe(error);
  EXPECT_EQ(copy->get(error)->str(), "with");
}

}  // namespace
