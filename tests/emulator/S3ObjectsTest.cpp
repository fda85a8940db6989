// Under the S3 profile: conditional reads, Content-MD5, the additional
// checksums and DeleteObjects.
#include <gtest/gtest.h>

#include "PlainHttp.h"
#include "S3Emulator.h"
#include "emulator/Checksum.h"
#include "emulator/HTTPDate.h"

namespace vok::emulator::testing {
namespace {

using namespace std::chrono_literals;

TEST(S3Checksums, EachAlgorithmGivesItsPublishedCheckValue) {
  // The check values of "123456789" (the CRCs' catalogue entries) and the
  // SHA digests, in Base64 of their big-endian bytes as S3 sends them.
  const struct {
    ChecksumAlgorithm algorithm;
    const char* expected;
  } cases[] = {
      {ChecksumAlgorithm::Crc32, "y/Q5Jg=="},
      {ChecksumAlgorithm::Crc32c, "4waSgw=="},
      {ChecksumAlgorithm::Crc64Nvme, "rosUhgp5mIg="},
      {ChecksumAlgorithm::Sha1, "98O8HYCOBHMq32eZZczDTKeuNEE="},
      {ChecksumAlgorithm::Sha256, "FeKw08M4keuw8e9gnsQZQgwg4yDOlMZfvIwzEkSOsiU="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Checksum::ofBase64(c.algorithm, "123456789"), c.expected);
    // Fed in pieces, the same.
    Checksum pieces(c.algorithm);
    for (const char ch : std::string("123456789")) pieces.update(&ch, 1);
    EXPECT_EQ(pieces.finishBase64(), c.expected);
  }
}

class S3ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override { s3.createBucket("obj"); }
  S3Emulator s3;
};

TEST_F(S3ObjectsTest, ConditionalReadsAnswer304And412AsS3Does) {
  ASSERT_EQ(s3.put("obj/c", "0123456789").status, 200);
  const std::string etag = s3.emu().object("obj", "c")->etag;
  const SysSeconds modified =
      parseHTTPDate(send("HEAD", s3.url("obj/c")).header("Last-Modified")).value();
  const std::string before = formatHTTPDate(modified - 3600s);
  const std::string at = formatHTTPDate(modified);
  const std::string future = formatHTTPDate(modified + 86400s * 365);
  const std::string other = "\"0123456789abcdef0123456789abcdef\"";
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"If-Match holds", {"If-Match: " + etag}, 200},
      {"If-Match *", {"If-Match: *"}, 200},
      {"If-Match fails", {"If-Match: " + other}, 412},
      {"If-None-Match matches", {"If-None-Match: " + etag}, 304},
      {"If-None-Match *", {"If-None-Match: *"}, 304},
      {"If-None-Match weak matches", {"If-None-Match: W/" + etag}, 304},
      {"If-None-Match does not", {"If-None-Match: " + other}, 200},
      {"modified since an hour before", {"If-Modified-Since: " + before}, 200},
      {"not modified since then", {"If-Modified-Since: " + at}, 304},
      {"a future date is ignored", {"If-Modified-Since: " + future}, 200},
      {"a date that does not parse is ignored", {"If-Modified-Since: yesterday"}, 200},
      {"unmodified since then", {"If-Unmodified-Since: " + at}, 200},
      {"modified after an hour before", {"If-Unmodified-Since: " + before}, 412},
      // S3's documented pairs: If-Match holding makes If-Unmodified-Since
      // moot; If-None-Match decides over If-Modified-Since.
      {"If-Match holds, If-Unmodified-Since fails",
       {"If-Match: " + etag, "If-Unmodified-Since: " + before},
       200},
      {"If-Match fails, If-Unmodified-Since holds",
       {"If-Match: " + other, "If-Unmodified-Since: " + at},
       412},
      {"If-None-Match matches, If-Modified-Since says modified",
       {"If-None-Match: " + etag, "If-Modified-Since: " + before},
       304},
      {"If-None-Match does not match, If-Modified-Since says not modified",
       {"If-None-Match: " + other, "If-Modified-Since: " + at},
       200},
      {"412 before 304", {"If-Match: " + other, "If-None-Match: " + etag}, 412},
      {"ranged and matching", {"If-Match: " + etag, "Range: bytes=2-4"}, 206},
  };
  for (const auto& c : cases) {
    for (const std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(c.name + ", " + method);
      const auto reply = send(method, s3.url("obj/c"), c.headers);
      EXPECT_EQ(reply.status, c.status);
      if (c.status == 304) {
        EXPECT_EQ(reply.header("ETag"), etag);
        EXPECT_EQ(reply.body, "");
      }
      if (c.status == 412 && method == "GET") {
        EXPECT_EQ(reply.xml("Code"), "PreconditionFailed");
        EXPECT_FALSE(reply.xml("Condition").empty());
      }
      if (c.status == 200 && method == "GET") {
        EXPECT_EQ(reply.body, "0123456789");
      }
    }
  }
}

TEST_F(S3ObjectsTest, TheCopySourceConditionsRefuseWith412) {
  ASSERT_EQ(s3.put("obj/src", "bytes").status, 200);
  const std::string etag = s3.emu().object("obj", "src")->etag;
  struct Case {
    std::string header;
    long status;
  } cases[] = {
      {"x-amz-copy-source-if-match: " + etag, 200},
      {"x-amz-copy-source-if-match: \"x\"", 412},
      {"x-amz-copy-source-if-none-match: " + etag, 412},
      {"x-amz-copy-source-if-none-match: \"x\"", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto reply = s3.put("obj/dst", "", {"x-amz-copy-source: obj/src", c.header});
    EXPECT_EQ(reply.status, c.status) << reply.body;
  }
}

TEST_F(S3ObjectsTest, ContentMd5AndTheChecksumHeadersAreCheckedAndTheChecksumKept) {
  const std::string body = "123456789";
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    long status;
    std::string code;
    std::string keptHeader, keptValue;  // returned with x-amz-checksum-mode: ENABLED
  } cases[] = {
      {"Content-MD5 right", {"Content-MD5: " + md5Base64(body)}, 200, "", "", ""},
      {"Content-MD5 of other bytes",
       {"Content-MD5: " + md5Base64("other")},
       400,
       "BadDigest",
       "",
       ""},
      {"Content-MD5 not Base64 of 16 bytes", {"Content-MD5: abc"}, 400, "InvalidDigest", "", ""},
      {"CRC32", {"x-amz-checksum-crc32: y/Q5Jg=="}, 200, "", "x-amz-checksum-crc32", "y/Q5Jg=="},
      {"CRC32C", {"x-amz-checksum-crc32c: 4waSgw=="}, 200, "", "x-amz-checksum-crc32c", "4waSgw=="},
      {"CRC64NVME",
       {"x-amz-checksum-crc64nvme: rosUhgp5mIg="},
       200,
       "",
       "x-amz-checksum-crc64nvme",
       "rosUhgp5mIg="},
      {"SHA1",
       {"x-amz-checksum-sha1: 98O8HYCOBHMq32eZZczDTKeuNEE="},
       200,
       "",
       "x-amz-checksum-sha1",
       "98O8HYCOBHMq32eZZczDTKeuNEE="},
      {"SHA256 with the SDK's algorithm header",
       {"x-amz-checksum-sha256: FeKw08M4keuw8e9gnsQZQgwg4yDOlMZfvIwzEkSOsiU=",
        "x-amz-sdk-checksum-algorithm: SHA256"},
       200,
       "",
       "x-amz-checksum-sha256",
       "FeKw08M4keuw8e9gnsQZQgwg4yDOlMZfvIwzEkSOsiU="},
      {"CRC32 of other bytes", {"x-amz-checksum-crc32: NhCmhg=="}, 400, "BadDigest", "", ""},
      {"CRC32 of the wrong size",
       {"x-amz-checksum-crc32: rosUhgp5mIg="},
       400,
       "InvalidRequest",
       "",
       ""},
      {"two checksums",
       {"x-amz-checksum-crc32: y/Q5Jg==", "x-amz-checksum-crc32c: 4waSgw=="},
       400,
       "InvalidRequest",
       "",
       ""},
      {"the algorithm without its header",
       {"x-amz-sdk-checksum-algorithm: CRC32"},
       400,
       "InvalidRequest",
       "",
       ""},
      {"an unknown algorithm",
       {"x-amz-sdk-checksum-algorithm: MD4"},
       400,
       "InvalidRequest",
       "",
       ""},
      {"a trailer without aws-chunked",
       {"x-amz-trailer: x-amz-checksum-crc32"},
       400,
       "InvalidRequest",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s3.emu().putObject("obj", "sum", "earlier");
    const auto reply = s3.put("obj/sum", body, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(reply.xml("Code"), c.code);
      EXPECT_EQ(s3.emu().object("obj", "sum")->data, "earlier");  // nothing stored
      continue;
    }
    EXPECT_EQ(s3.emu().object("obj", "sum")->data, body);
    if (c.keptHeader.empty()) continue;
    EXPECT_EQ(reply.header(c.keptHeader), c.keptValue);
    for (const std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      EXPECT_EQ(
          send(method, s3.url("obj/sum"), {"x-amz-checksum-mode: ENABLED"}).header(c.keptHeader),
          c.keptValue);
      EXPECT_EQ(send(method, s3.url("obj/sum")).header(c.keptHeader), "");
    }
    // A part of the object has no checksum of the whole.
    EXPECT_EQ(send("GET", s3.url("obj/sum"), {"x-amz-checksum-mode: ENABLED", "Range: bytes=0-1"})
                  .header(c.keptHeader),
              "");
  }
}

std::string deleteBody(const std::vector<std::string>& keys, bool quiet) {
  std::string doc = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  if (quiet) doc += "<Quiet>true</Quiet>";
  for (const auto& k : keys) doc += "<Object><Key>" + k + "</Key></Object>";
  return doc + "</Delete>";
}

TEST_F(S3ObjectsTest, DeleteObjectsDeletesAndReportsVerboseOrQuiet) {
  std::vector<std::string> many;
  for (int i = 0; i < 1001; ++i) many.push_back("m" + std::to_string(i));
  struct Case {
    std::string name, body;
    std::vector<std::string> headers;  // Content-MD5 added unless given here
    long status;
    std::string code;
    std::vector<std::string> holds, lacks;
    bool deleted;
  } cases[] = {
      {"verbose",
       deleteBody({"a", "b &amp; c", "absent"}, false),
       {},
       200,
       "",
       {"<DeleteResult", "<Deleted><Key>a</Key></Deleted>", "<Key>b &amp; c</Key>",
        "<Key>absent</Key>"},
       {"<Error>"},
       true},
      {"quiet",
       deleteBody({"a", "b &amp; c"}, true),
       {},
       200,
       "",
       {"<DeleteResult"},
       {"<Deleted>"},
       true},
      {"with a CRC32 in place of Content-MD5",
       deleteBody({"a", "b &amp; c"}, false),
       {"x-amz-checksum-crc32: " +
        Checksum::ofBase64(ChecksumAlgorithm::Crc32, deleteBody({"a", "b &amp; c"}, false))},
       200,
       "",
       {"<Deleted>"},
       {},
       true},
      {"neither", deleteBody({"a"}, false), {"Content-MD5:"}, 400, "InvalidRequest", {}, {}, false},
      {"Content-MD5 of another list",
       deleteBody({"a"}, false),
       {"Content-MD5: " + md5Base64("x")},
       400,
       "BadDigest",
       {},
       {},
       false},
      {"no XML", "<Delete>", {}, 400, "MalformedXML", {}, {}, false},
      {"no keys", "<Delete></Delete>", {}, 400, "MalformedXML", {}, {}, false},
      {"an object without a key",
       "<Delete><Object></Object></Delete>",
       {},
       400,
       "MalformedXML",
       {},
       {},
       false},
      {"more than 1000 keys", deleteBody(many, false), {}, 400, "MalformedXML", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s3.emu().putObject("obj", "a", "1");
    s3.emu().putObject("obj", "b & c", "2");
    auto headers = c.headers;
    if (headers.empty()) headers.push_back("Content-MD5: " + md5Base64(c.body));
    const auto reply = send("POST", s3.url("obj?delete"), headers, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.code.empty()) {
      EXPECT_EQ(reply.xml("Code"), c.code);
    }
    for (const auto& t : c.holds) EXPECT_NE(reply.body.find(t), std::string::npos) << t;
    for (const auto& t : c.lacks) EXPECT_EQ(reply.body.find(t), std::string::npos) << t;
    EXPECT_EQ(!s3.emu().object("obj", "a"), c.deleted);
    EXPECT_EQ(!s3.emu().object("obj", "b & c"), c.deleted);
  }
}

}  // namespace
}  // namespace vok::emulator::testing
