// Objects, copies, ranges and the error replies of the shared emulator.
#include <gtest/gtest.h>

#include "EmulatorEnvironment.h"
#include "PlainHttp.h"

namespace vok::emulator::testing {
namespace {

// Objects are checked from both sides: over HTTP, and through emu(), which reads or stores them
// without a request.
class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override { vok::test::resetEmulator(); }
  Emulator& emu() { return vok::test::emulator(); }
  // Path-style addressing: the endpoint host itself, then /BUCKET/KEY.
  static std::string pathStyleUrl(const std::string& path, const std::string& host = "localhost") {
    // The path goes in unchanged, so a test can leave out the bucket or the key, or write a double
    // slash.
    return "http://" + host + ":" + std::to_string(vok::test::emulator().port()) + "/" + path;
  }
};

TEST_F(ObjectsTest, PathStyleAndVirtualHostStyleReachTheSameObjects) {
  // Only the first slash after the bucket separates it from the key, so "styles//e" names the key
  // "/e".
  struct Case {
    std::string name, putUrl, getUrl, key;
  } cases[] = {
      {"put path style, get virtual-host style", pathStyleUrl("styles/a/b.txt"),
       objectUrl("styles", "a/b.txt"), "a/b.txt"},
      {"put virtual-host style, get path style", objectUrl("styles", "c"), pathStyleUrl("styles/c"),
       "c"},
      {"host name in another case", pathStyleUrl("styles/d", "LocalHost"), pathStyleUrl("styles/d"),
       "d"},
      {"key with an empty first segment", pathStyleUrl("styles//e"), objectUrl("styles", "/e"),
       "/e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is the body, so a reply with another case's object would be noticed.
    ASSERT_EQ(send("PUT", c.putUrl, {}, c.name).status, 200);
    const auto stored = emu().object("styles", c.key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data, c.name);
    const auto get = send("GET", c.getUrl);
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, c.name);
  }
  // Multipart queries work the same way.
  const auto initiate = send("POST", pathStyleUrl("styles/m?uploads"));
  EXPECT_EQ(initiate.status, 200);
  EXPECT_EQ(initiate.xml("Bucket"), "styles");
  EXPECT_EQ(initiate.xml("Key"), "m");
}

TEST_F(ObjectsTest, PutStoresBodyTypeAndMetadataAndGetAndHeadReturnThem) {
  const std::string body = "hello emulator";
  // One metadata header is sent in mixed case; the stored map and the replies below are expected
  // to have it in lower case.
  auto put = send("PUT", objectUrl("objects", "dir/a.txt"),
                  {"Content-Type: text/plain", "x-vok-meta-colour: blue", "X-Vok-Meta-Size: L",
                   "Content-Md5: " + md5Base64(body)},
                  body);
  ASSERT_EQ(put.result, CURLE_OK);
  EXPECT_EQ(put.status, 200);
  const std::string etag = "\"" + md5Hex(body) + "\"";
  EXPECT_EQ(put.header("ETag"), etag);

  const auto stored = emu().object("objects", "dir/a.txt");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, body);
  EXPECT_EQ(stored->contentType, "text/plain");
  EXPECT_EQ(stored->meta, (std::map<std::string, std::string>{{"x-vok-meta-colour", "blue"},
                                                              {"x-vok-meta-size", "L"}}));

  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    auto reply = send(method, objectUrl("objects", "dir/a.txt"));
    EXPECT_EQ(reply.status, 200);
    // HEAD must give the same headers as GET, including the full Content-Length, but no body.
    EXPECT_EQ(reply.body, method == "GET" ? body : "");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(reply.header("Content-Type"), "text/plain");
    EXPECT_EQ(reply.header("ETag"), etag);
    EXPECT_EQ(reply.header("x-vok-meta-colour"), "blue");
    EXPECT_EQ(reply.header("x-vok-meta-size"), "L");
    EXPECT_NE(reply.header("Last-Modified").find(" GMT"), std::string::npos);
    EXPECT_FALSE(reply.header("x-vok-request-id").empty());
  }
}

TEST_F(ObjectsTest, KeyIsThePathDecodedOnceAndNeverNormalised) {
  // "%2541" becomes "%41"; decoding it a second time would give "A". A plus sign is not a space in
  // a path, and the dots in "x/../y" are kept as part of the key.
  struct Case {
    std::string path, key;
  } cases[] = {
      {"a%20b", "a b"}, {"x/../y", "x/../y"}, {"%2e%2e/etc", "../etc"},
      {"q+r", "q+r"},   {"%2541", "%41"},     {"100%", "100%"},  // not an escape: kept as sent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each object holds its own expected key, so the lookup below shows which request stored it.
    ASSERT_EQ(send("PUT", objectUrl("objects", c.path), {}, c.key).status, 200);
    const auto stored = emu().object("objects", c.key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data, c.key);
  }
  // These are the keys that a normalised "x/../y" and a twice-decoded "%2541" would have produced.
  EXPECT_FALSE(emu().object("objects", "y"));
  EXPECT_FALSE(emu().object("objects", "A"));
}

TEST_F(ObjectsTest, EmptyBodyAndLargeBodyRoundTrip) {
  // 9 MiB, or 9437184 bytes.
  std::string large(9 << 20, '\0');
  // Without the second term the pattern would repeat every 256 bytes and all 4096-byte blocks
  // would be alike. With it, neighbouring blocks differ, and the pattern repeats only after 1 MiB.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  // Both bodies go to the same key, so the large one also has to replace the empty one completely.
  for (const std::string& body : {std::string(), large}) {
    SCOPED_TRACE(body.size());
    auto put =
        send("PUT", objectUrl("objects", "sized"), {"Content-Md5: " + md5Base64(body)}, body);
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.header("ETag"), "\"" + md5Hex(body) + "\"");
    auto get = send("GET", objectUrl("objects", "sized"));
    EXPECT_EQ(get.status, 200);
    // EXPECT_TRUE keeps a mismatch from printing megabytes of data.
    EXPECT_TRUE(get.body == body);
  }
}

TEST_F(ObjectsTest, RangeForms) {
  // Each digit equals its own offset, so the expected bodies can be read off the ranges.
  emu().putObject("objects", "digits", "0123456789");
  // An end past the object is cut back: 8-100 gives 8-9. A suffix longer than the object gives all
  // of it, still as 206. A start at 10 lies just past the last byte and gets 416, with the size
  // alone in Content-Range.
  struct Case {
    std::string range;
    long status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=0-0", 206, "0", "bytes 0-0/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-12", 416, "", "bytes */10"},
      {"bytes=1-2,4-5", 200, "0123456789", ""},  // several ranges: whole object
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto reply = send("GET", objectUrl("objects", "digits"), {"Range: " + c.range});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Content-Range"), c.contentRange);
    // The body of a 416 is the error document, so the case's empty body is not compared.
    if (c.status == 416) {
      EXPECT_EQ(reply.xml("Code"), "InvalidRange");
    } else {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

TEST_F(ObjectsTest, IfMatchServesOnlyTheObjectItNames) {
  emu().putObject("objects", "tagged", "0123456789");
  const std::string etag = "\"" + md5Hex("0123456789") + "\"";
  // The tag is accepted quoted, bare or in a list. A weak tag fails even with the right digest,
  // because If-Match uses strong comparison. The condition comes before the range: a wrong tag
  // gives 412 and no partial content.
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"its tag", {"If-Match: " + etag}, 200},
      {"its tag bare", {"If-Match: " + md5Hex("0123456789")}, 200},
      {"its tag in a list", {"If-Match: \"other\", " + etag}, 200},
      {"any", {"If-Match: *"}, 200},
      {"its tag, ranged", {"If-Match: " + etag, "Range: bytes=2-4"}, 206},
      {"another tag", {"If-Match: \"" + md5Hex("changed") + "\""}, 412},
      {"another tag, ranged", {"If-Match: \"x\"", "Range: bytes=2-4"}, 412},
      {"its tag, weak", {"If-Match: W/" + etag}, 412},
  };
  for (const auto& c : cases) {
    for (const std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(c.name + " " + method);
      const auto reply = send(method, objectUrl("objects", "tagged"), c.headers);
      // HEAD is expected to ignore Range, so the case that gives 206 on GET gives 200 here.
      EXPECT_EQ(reply.status, method == "HEAD" && c.status == 206 ? 200 : c.status);
      // A HEAD reply has no body, so the error document can be checked on GET only.
      if (c.status == 412 && method == "GET") {
        EXPECT_EQ(reply.xml("Code"), "PreconditionFailed");
        EXPECT_EQ(reply.xml("Resource"), "/objects/tagged");
      } else if (method == "GET") {
        EXPECT_EQ(reply.body, c.status == 206 ? "234" : "0123456789");
      }
    }
  }
  // With no object there is nothing for the star to match, yet the answer is 404 and not 412.
  EXPECT_EQ(send("GET", objectUrl("objects", "untagged"), {"If-Match: *"}).status, 404);
}

TEST_F(ObjectsTest, CopyTakesContentAndMetadataFromSource) {
  emu().putObject("src", "a/b.txt", "copied bytes", "text/x-a", {{"x-vok-meta-k", "v"}});
  // The source is named as a slash, the bucket, a slash and the key. The request has no body and
  // no content type, so what the copy shows must come from the source.
  auto copy = send("PUT", objectUrl("dst", "c.txt"), {"x-vok-copy-source: /src/a/b.txt"});
  EXPECT_EQ(copy.status, 200);
  const std::string etag = "\"" + md5Hex("copied bytes") + "\"";
  EXPECT_EQ(copy.xml("ETag"), "&quot;" + md5Hex("copied bytes") + "&quot;");
  EXPECT_FALSE(copy.xml("LastModified").empty());
  auto get = send("GET", objectUrl("dst", "c.txt"));
  EXPECT_EQ(get.body, "copied bytes");
  EXPECT_EQ(get.header("Content-Type"), "text/x-a");
  EXPECT_EQ(get.header("x-vok-meta-k"), "v");
  EXPECT_EQ(get.header("ETag"), etag);
}

TEST_F(ObjectsTest, DeleteAnswers204AlsoForMissingKey) {
  emu().putObject("objects", "gone", "x");
  EXPECT_EQ(send("DELETE", objectUrl("objects", "gone")).status, 204);
  EXPECT_FALSE(emu().object("objects", "gone"));
  // The key is already gone, and the answer is the same as for the first delete.
  EXPECT_EQ(send("DELETE", objectUrl("objects", "gone")).status, 204);
}

TEST_F(ObjectsTest, ErrorRepliesCarryTheErrorDocument) {
  emu().putObject("objects", "exists", "abc");
  // An absent body and a body of "x" are different requests, hence the optional. The cases cover
  // errors found in the query, the headers, the method, the host and the bucket name.
  struct Case {
    std::string name, method, url;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    long status;
    std::string code;
  } cases[] = {
      {"missing key", "GET", objectUrl("objects", "nope"), {}, {}, 404, "NoSuchKey"},
      {"bad digest",
       "PUT",
       objectUrl("objects", "d"),
       {"Content-Md5: " + md5Base64("other")},
       "body",
       400,
       "BadDigest"},
      {"digest not base64",
       "PUT",
       objectUrl("objects", "d"),
       {"Content-Md5: !!"},
       "body",
       400,
       "InvalidDigest"},
      {"copy of missing source",
       "PUT",
       objectUrl("objects", "d"),
       {"x-vok-copy-source: /objects/nope"},
       {},
       404,
       "NoSuchKey"},
      {"unknown query", "GET", objectUrl("objects", "exists?acl"), {}, {}, 400, "InvalidArgument"},
      {"partial multipart query",
       "PUT",
       objectUrl("objects", "exists?partNumber=1"),
       {},
       "x",
       400,
       "InvalidArgument"},
      {"uploads on GET",
       "GET",
       objectUrl("objects", "exists?uploads"),
       {},
       {},
       405,
       "MethodNotAllowed"},
      {"no key", "PUT", objectUrl("objects", ""), {}, "x", 400, "InvalidRequest"},
      {"host outside endpoint",
       "GET",
       "http://127.0.0.1:" + std::to_string(vok::test::emulator().port()) + "/k",
       {},
       {},
       400,
       "InvalidHost"},
      {"unsupported method",
       "PATCH",
       objectUrl("objects", "exists"),
       {},
       "x",
       405,
       "MethodNotAllowed"},
      {"path style without a bucket", "GET", pathStyleUrl(""), {}, {}, 400, "InvalidBucketName"},
      {"path style without a key", "PUT", pathStyleUrl("objects"), {}, "x", 400, "InvalidRequest"},
      {"path style with a bad bucket",
       "GET",
       pathStyleUrl("bad.name/k"),
       {},
       {},
       400,
       "InvalidBucketName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send(c.method, c.url, c.headers, c.body);
    // A transport failure ends the test here, so the checks below look at a real HTTP reply.
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Content-Type"), "application/xml");
    EXPECT_EQ(reply.xml("Code"), c.code);
    EXPECT_FALSE(reply.xml("Message").empty());
    // The same id stands in the header and in the document, and the next check rules out that both
    // are merely empty.
    EXPECT_EQ(reply.xml("RequestId"), reply.header("x-vok-request-id"));
    EXPECT_FALSE(reply.xml("RequestId").empty());
    // Just the element's presence is checked, as its text differs from case to case.
    EXPECT_NE(reply.body.find("<Resource>"), std::string::npos);
  }
  // Three of the refused requests were PUTs to d, and none of them may leave an object behind.
  EXPECT_FALSE(emu().object("objects", "d"));
}

TEST_F(ObjectsTest, HeadOfMissingKeyIs404WithoutBody) {
  auto reply = send("HEAD", objectUrl("objects", "nope"));
  EXPECT_EQ(reply.status, 404);
  EXPECT_TRUE(reply.body.empty());
  // With no error document to carry it, the request id can still be read from the header.
  EXPECT_FALSE(reply.header("x-vok-request-id").empty());
}

TEST_F(ObjectsTest, ErrorDocumentEscapesTheResource) {
  auto reply = send("GET", objectUrl("objects", "a&b<c"));
  EXPECT_EQ(reply.status, 404);
  // The key's "&" and "<" must be escaped, or the document would no longer be well-formed XML. The
  // comparison is with the raw, still escaped text.
  EXPECT_EQ(reply.xml("Resource"), "/objects/a&amp;b&lt;c");
}

TEST_F(ObjectsTest, PutWithoutLengthIsRefused) {
  // Hand-written, since libcurl always sends a length or a chunked body.
  const auto reply = rawExchange(emu().port(),
                                 "PUT /k HTTP/1.1\r\nHost: objects.localhost\r\n"
                                 "Connection: close\r\n\r\n");
  // rfind with position 0 can match only at the very start, so this tests how the reply begins.
  EXPECT_EQ(reply.rfind("HTTP/1.1 411", 0), 0u) << reply;
  EXPECT_NE(reply.find("<Code>MissingContentLength</Code>"), std::string::npos);
}

TEST_F(ObjectsTest, ChunkedPutIsAccepted) {
  // The body comes in chunks of five and six bytes, each after its length, and a chunk of length
  // zero ends it. Joined they give the eleven bytes of "hello world", with no length line left in
  // the object.
  const auto reply = rawExchange(emu().port(),
                                 "PUT /chunked HTTP/1.1\r\nHost: objects.localhost\r\n"
                                 "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                 "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  ASSERT_TRUE(emu().object("objects", "chunked"));
  EXPECT_EQ(emu().object("objects", "chunked")->data, "hello world");
}

}  // namespace
}  // namespace vok::emulator::testing
