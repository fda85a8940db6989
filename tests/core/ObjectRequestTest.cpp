// The description of a request and what follows from it: the path key, the
// query kept apart from it with each value encoded where it is put in, the
// URL and the signed resource in both styles, and the refusals.
#include <gtest/gtest.h>

#include "core/ObjectKey.h"
#include "core/ObjectRequest.h"
#include "core/RequestQuery.h"
#include "vok/VOKConstants.h"

namespace {

using vok::core::ObjectRequest;
using vok::core::RequestQuery;

// Builds request descriptions and checks the text derived from them: the encoded path, the query,
// the URL and the resource string that is signed. The helper fills in a bucket, a host with a port
// and a key, and a test changes only the part it is about. Key and query are encoded separately
// and joined afterwards, and the addressing style alters the URL but not the signed resource. A
// description that fails the checks still gives a request object, which then carries a refusal
// instead of a signature.
ObjectRequest target(std::string bucket, std::string key, bool pathStyle = false) {
  ObjectRequest t;
  t.bucket.bucketName = std::move(bucket);
  t.bucket.vokHostId = "host:9000";
  t.key = std::move(key);
  t.client.pathStyle = pathStyle;
  return t;
}

// Works byte by byte, so a two-byte character gives two escapes. Slashes stay, and dots are
// encoded only where they make up a whole segment: ".." becomes "%2E%2E", while "..." and "c." are
// kept.
TEST(ObjectKey, PathSafeKeysStayAndEveryOtherByteIsEncodedOnce) {
  const struct Case {
    std::string key, path;
  } cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"A-z_0.9~!$&'()*,;=:@", "A-z_0.9~!$&'()*,;=:@"},
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"100%", "100%25"},
      {"q?x#f", "q%3Fx%23f"},
      {"\"<>\\^`{|}[]", "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {std::string("\0\x1F\x7F", 3), "%00%1F%7F"},
      {"\xC3\xA9", "%C3%A9"},
      {"a//b/", "a//b/"},
      {"./a/../b/.../c.", "%2E/a/%2E%2E/b/.../c."},
      {"..", "%2E%2E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vok::core::encodeObjectKey(c.key), c.path);
  }
}

TEST(RequestQuery, ValuesAreEncodedWhereTheyArePutInAndOnlySubResourcesAreSigned) {
  RequestQuery query;
  // The value holds the characters that separate a query, which must come out encoded or they
  // would end the value early.
  query.subResource("partNumber", "1").subResource("uploadId", "a&b=c%d#e f+g");
  EXPECT_EQ(query.text(), "?partNumber=1&uploadId=a%26b%3Dc%25d%23e%20f%2Bg");
  EXPECT_EQ(query.signedText(), query.text());

  RequestQuery listing;
  // A slash inside a query value is encoded, unlike one in a path. Plain parameters stay out of
  // the signed text.
  listing.parameter("list-type", "2").parameter("prefix", "a b/");
  EXPECT_EQ(listing.text(), "?list-type=2&prefix=a%20b%2F");
  EXPECT_EQ(listing.signedText(), "");
  RequestQuery uploads;
  // A sub-resource without a value is written as its bare name, with no equals sign.
  uploads.subResource("uploads").parameter("key-marker", "k");
  EXPECT_EQ(uploads.text(), "?uploads&key-marker=k");
  EXPECT_EQ(uploads.signedText(), "?uploads");
  EXPECT_EQ(RequestQuery().text(), "");
  // Verbatim text only gets the question mark put in front; its separators are left as they are.
  EXPECT_EQ(RequestQuery::verbatim("a=1&b").text(), "?a=1&b");
}

TEST(ObjectRequest, URLAndSignedResourceInBothStyles) {
  for (const bool pathStyle : {false, true}) {
    SCOPED_TRACE(pathStyle);
    ObjectRequest t = target("photos", "my dir/a?b", pathStyle);
    t.withQuery(RequestQuery().subResource("uploadId", "x&y"));
    EXPECT_EQ(vok::core::requestURL(t),
              std::string(pathStyle ? "http://host:9000/photos/" : "http://photos.host:9000/") +
                  "my%20dir/a%3Fb?uploadId=x%26y");
    // The bucket opens the signed resource in both styles, even where the URL carries it in the
    // host name.
    EXPECT_EQ(vok::core::signedResource(t), "/photos/my%20dir/a%3Fb?uploadId=x%26y");
  }
  ObjectRequest bucket = target("photos", "");
  // Permits the empty key, which an object request is refused for.
  bucket.keyRule = ObjectRequest::KeyRule::Bucket;
  bucket.withQuery(RequestQuery().parameter("list-type", "2"));
  EXPECT_EQ(vok::core::requestURL(bucket), "http://photos.host:9000/?list-type=2");
  EXPECT_EQ(vok::core::signedResource(bucket), "/photos/");
  EXPECT_EQ(vok::core::refusalOf(bucket), nullptr);
}

TEST(ObjectRequest, RefusedRequestsAreNeitherSignedNorSent) {
  // Each case spoils one part of a description that is otherwise accepted, so the refusal can be
  // put down to that part.
  const struct Case {
    std::string name;
    ObjectRequest target;
  } cases[] = {
      {"empty key", target("photos", "")},
      {"bucket name", target("a/b", "k")},
      {"host id",
       [] {
         auto t = target("photos", "k");
         t.bucket.vokHostId = "evil.example/x";
         return t;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    ObjectRequest t = c.target;
    // Stands in for the signer and counts its calls; zero proves that the refusal came before any
    // signing.
    t.bucket.generateToken = [&calls](auto&&...) {
      ++calls;
      return std::string("VOK id:sig");
    };
    const VOKURLRequest request = vok::core::buildRequest(t, {.method = "GET"});
    ASSERT_NE(request.refusal(), nullptr);
    EXPECT_EQ(request.refusal()->domain(), VOK_CLIENT_ERROR_DOMAIN);
    EXPECT_EQ(request.refusal()->code(), VOK_CLIENT_ERROR_INVALID_ARGUMENT);
    EXPECT_FALSE(request.valueForHTTPHeaderField(HTTP_HEADER_FIELD_AUTH));
    EXPECT_EQ(calls, 0);
  }
}

}  // namespace
