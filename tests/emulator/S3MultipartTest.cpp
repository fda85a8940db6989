// Under the S3 profile: multipart uploads' part sizes, their ETag, part
// copies and part checksums.
#include <gtest/gtest.h>

#include "PlainHttp.h"
#include "S3Emulator.h"
#include "emulator/Checksum.h"
#include "emulator/Md5.h"

namespace vok::emulator::testing {
namespace {

class S3MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override { s3.createBucket("mp"); }

  std::string initiate(const std::string& key) {
    const auto reply = send("POST", s3.url("mp/" + key + "?uploads"));
    EXPECT_EQ(reply.status, 200);
    return reply.xml("UploadId");
  }
  HttpReply part(const std::string& key, const std::string& id, int n, const std::string& body,
                 std::vector<std::string> headers = {}) {
    return s3.put("mp/" + key + "?partNumber=" + std::to_string(n) + "&uploadId=" + id, body,
                  std::move(headers));
  }
  HttpReply complete(const std::string& key, const std::string& id, const std::string& parts) {
    return send("POST", s3.url("mp/" + key + "?uploadId=" + id), {},
                "<CompleteMultipartUpload>" + parts + "</CompleteMultipartUpload>");
  }
  static std::string entry(int n, const std::string& body, const std::string& extra = {}) {
    return "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>\"" + md5Hex(body) +
           "\"</ETag>" + extra + "</Part>";
  }

  S3Emulator s3;
};

TEST_F(S3MultipartTest, PartsBelowTheMinimumButTheLastAndBadListsAreRefusedAsS3Does) {
  const std::string big(kTestMinPartSize, 'b'), small(10, 's'), other(kTestMinPartSize, 'o');
  struct Case {
    std::string name;
    std::vector<std::string> bodies;  // parts 1..N
    std::string list;                 // empty: every part in order
    long status;
    std::string code;
    std::vector<std::string> holds;
  } cases[] = {
      {"every part but the last at the minimum", {big, other, small}, "", 200, "", {}},
      {"one part, small", {small}, "", 200, "", {}},
      {"a small part before the last",
       {big, small, big},
       "",
       400,
       "EntityTooSmall",
       {"<ProposedSize>10</ProposedSize>", "<MinSizeAllowed>1024</MinSizeAllowed>",
        "<PartNumber>2</PartNumber>"}},
      {"another part's ETag", {big, small}, entry(1, big) + entry(2, big), 400, "InvalidPart", {}},
      {"a part never sent", {big, small}, entry(1, big) + entry(3, small), 400, "InvalidPart", {}},
      {"out of order", {big, other}, entry(2, other) + entry(1, big), 400, "InvalidPartOrder", {}},
      {"no parts", {big}, " ", 400, "MalformedXML", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = initiate("k");
    std::string list, digests;
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      const auto reply = part("k", id, n, c.bodies[i]);
      ASSERT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(reply.header("ETag"), "\"" + md5Hex(c.bodies[i]) + "\"");
      list += entry(n, c.bodies[i]);
      const auto d = Md5::of(c.bodies[i]);
      digests.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    const auto reply = complete("k", id, c.list.empty() ? list : c.list);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    for (const auto& t : c.holds) EXPECT_NE(reply.body.find(t), std::string::npos) << t;
    if (c.status != 200) {
      EXPECT_EQ(reply.xml("Code"), c.code);
      EXPECT_EQ(send("DELETE", s3.url("mp/k?uploadId=" + id)).status, 204);  // still open
      continue;
    }
    // S3's multipart ETag: the MD5 of the parts' digests, then the count.
    const std::string etag = "\"" + md5Hex(digests) + "-" + std::to_string(c.bodies.size()) + "\"";
    EXPECT_NE(reply.body.find("<ETag>&quot;" + etag.substr(1, etag.size() - 2) + "&quot;</ETag>"),
              std::string::npos);
    EXPECT_EQ(send("HEAD", s3.url("mp/k")).header("ETag"), etag);
    std::string whole;
    for (const auto& b : c.bodies) whole += b;
    EXPECT_TRUE(s3.emu().object("mp", "k")->data == whole);
  }
  for (const int n : {0, 10001}) {
    SCOPED_TRACE(n);
    const auto reply = part("k", initiate("k"), n, "x");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.xml("Code"), "InvalidArgument");
  }
}

TEST(S3MultipartSizes, TheMinimumIsFiveMebibytesUnlessSet) {
  auto options = S3Emulator::defaults();
  options.minPartSize = EmulatorOptions().minPartSize;
  ASSERT_EQ(options.minPartSize, 5u << 20);
  S3Emulator s3(options);
  s3.createBucket("five");
  const std::string id = send("POST", s3.url("five/k?uploads")).xml("UploadId");
  const std::string almost((5u << 20) - 1, 'a');
  ASSERT_EQ(s3.put("five/k?partNumber=1&uploadId=" + id, almost).status, 200);
  ASSERT_EQ(s3.put("five/k?partNumber=2&uploadId=" + id, "b").status, 200);
  const auto reply =
      send("POST", s3.url("five/k?uploadId=" + id), {},
           "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + md5Hex(almost) +
               "</ETag></Part><Part><PartNumber>2</PartNumber><ETag>" + md5Hex("b") +
               "</ETag></Part></CompleteMultipartUpload>");
  EXPECT_EQ(reply.xml("Code"), "EntityTooSmall");
  EXPECT_NE(reply.body.find("<MinSizeAllowed>5242880</MinSizeAllowed>"), std::string::npos);
}

TEST_F(S3MultipartTest, APartIsCopiedFromAnObjectWholeOrByRange) {
  std::string source(3000, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('a' + i % 26);
  s3.emu().putObject("mp", "src", source);
  const std::string id = initiate("copy");
  struct Case {
    std::string name, range;
    int part;
    long status;
    std::string bytes;  // the part's, when copied
  } cases[] = {
      {"a range", "bytes=1000-2999", 1, 200, source.substr(1000)},
      {"the whole", "", 2, 200, source},
      {"one byte", "bytes=0-0", 3, 200, source.substr(0, 1)},
      {"past the end", "bytes=0-3000", 4, 400, ""},
      {"backwards", "bytes=10-5", 4, 400, ""},
      {"open ended", "bytes=10-", 4, 400, ""},
      {"another unit", "items=0-1", 4, 400, ""},
  };
  std::string list;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = {"x-amz-copy-source: mp/src"};
    if (!c.range.empty()) headers.push_back("x-amz-copy-source-range: " + c.range);
    const auto reply = part("copy", id, c.part, "", headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(reply.xml("Code"), "InvalidArgument");
      continue;
    }
    EXPECT_NE(reply.body.find("<CopyPartResult"), std::string::npos);
    EXPECT_NE(reply.body.find(md5Hex(c.bytes)), std::string::npos);
    list += entry(c.part, c.bytes);
  }
  EXPECT_EQ(part("copy", id, 5, "", {"x-amz-copy-source: mp/none"}).status, 404);
  EXPECT_EQ(part("copy", "nosuch", 5, "", {"x-amz-copy-source: mp/src"}).xml("Code"),
            "NoSuchUpload");
  ASSERT_EQ(complete("copy", id, list).status, 200);
  EXPECT_TRUE(s3.emu().object("mp", "copy")->data ==
              source.substr(1000) + source + source.substr(0, 1));
}

TEST_F(S3MultipartTest, PartChecksumsAreKeptListedCheckedAtCompletionAndComposedForTheObject) {
  const std::string p1(kTestMinPartSize, '1'), p2 = "two";
  const std::string c1 = Checksum::ofBase64(ChecksumAlgorithm::Crc32, p1);
  const std::string c2 = Checksum::ofBase64(ChecksumAlgorithm::Crc32, p2);
  const std::string id = initiate("sums");
  const auto r1 = part("sums", id, 1, p1, {"x-amz-checksum-crc32: " + c1});
  EXPECT_EQ(r1.header("x-amz-checksum-crc32"), c1);
  ASSERT_EQ(part("sums", id, 2, p2, {"x-amz-checksum-crc32: " + c2}).status, 200);
  EXPECT_EQ(part("sums", id, 3, p2, {"x-amz-checksum-crc32: " + c1}).xml("Code"), "BadDigest");
  const auto listing = s3.get("mp/sums?uploadId=" + id);
  EXPECT_NE(listing.body.find("<ChecksumCRC32>" + c1 + "</ChecksumCRC32>"), std::string::npos);
  EXPECT_NE(listing.body.find("<ChecksumCRC32>" + c2 + "</ChecksumCRC32>"), std::string::npos);

  const auto wrong = complete("sums", id,
                              entry(1, p1, "<ChecksumCRC32>" + c2 + "</ChecksumCRC32>") +
                                  entry(2, p2, "<ChecksumCRC32>" + c2 + "</ChecksumCRC32>"));
  EXPECT_EQ(wrong.xml("Code"), "InvalidPart");
  const auto done = complete("sums", id,
                             entry(1, p1, "<ChecksumCRC32>" + c1 + "</ChecksumCRC32>") +
                                 entry(2, p2, "<ChecksumCRC32>" + c2 + "</ChecksumCRC32>"));
  ASSERT_EQ(done.status, 200) << done.body;
  // The checksum of the parts' checksums, then the count.
  std::string raw = *base64Decode(c1) + *base64Decode(c2);
  const std::string composite = Checksum::ofBase64(ChecksumAlgorithm::Crc32, raw) + "-2";
  EXPECT_EQ(send("HEAD", s3.url("mp/sums"), {"x-amz-checksum-mode: ENABLED"})
                .header("x-amz-checksum-crc32"),
            composite);
}

}  // namespace
}  // namespace vok::emulator::testing
