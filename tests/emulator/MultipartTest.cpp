// Multipart uploads: initiate, parts, completion and its errors, abort.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "EmulatorEnvironment.h"
#include "EmulatorTestSupport.h"

namespace vok::emulator::testing {
namespace {

std::string completeBody(const std::vector<std::pair<int, std::string>>& parts) {
  std::string xml = "<CompleteMultipartUpload>\n";
  for (const auto& [n, etag] : parts) {
    xml += "<Part>\n<PartNumber>" + std::to_string(n) + "</PartNumber>\n<ETag>" + etag +
           "</ETag>\n</Part>\n";
  }
  return xml + "</CompleteMultipartUpload>";
}

std::string hexToBytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override { vok::test::resetEmulator(); }

  std::string initiate(const std::string& key, std::vector<std::string> headers = {}) {
    auto reply = send("POST", objectUrl("mp", key + "?uploads"), std::move(headers));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.xml("Bucket"), "mp");
    EXPECT_EQ(reply.xml("Key"), key);
    return reply.xml("UploadId");
  }
  std::string part(const std::string& key, int n, const std::string& id, const std::string& data) {
    auto reply = send("PUT",
                      objectUrl("mp", key + "?partNumber=" + std::to_string(n) + "&uploadId=" + id),
                      {"Content-Md5: " + md5Base64(data)}, data);
    EXPECT_EQ(reply.status, 200);
    return reply.header("ETag");
  }
  HttpReply complete(const std::string& key, const std::string& id, const std::string& body) {
    return send("POST", objectUrl("mp", key + "?uploadId=" + id), {}, body);
  }
};

TEST_F(MultipartTest, AssemblesListedPartsInOrderWithInitiateMetadata) {
  const std::string id =
      initiate("big.bin", {"Content-Type: application/x-big", "x-vok-meta-origin: test"});
  ASSERT_FALSE(id.empty());
  const std::string a(300000, 'a'), b = "bbb", c(70000, 'c');
  const std::string ea = part("big.bin", 1, id, a);
  const std::string eb = part("big.bin", 2, id, b);
  const std::string ec = part("big.bin", 3, id, c);
  EXPECT_EQ(ea, "\"" + md5Hex(a) + "\"");
  part("big.bin", 2, id, b);  // a part sent twice replaces itself

  auto reply = complete("big.bin", id, completeBody({{1, ea}, {2, eb}, {3, ec}}));
  EXPECT_EQ(reply.status, 200);
  const std::string etag =
      "\"" + md5Hex(hexToBytes(md5Hex(a)) + hexToBytes(md5Hex(b)) + hexToBytes(md5Hex(c))) +
      "-3\"";
  EXPECT_EQ(reply.xml("ETag"), "&quot;" + etag.substr(1, etag.size() - 2) + "&quot;");

  auto get = send("GET", objectUrl("mp", "big.bin"));
  EXPECT_TRUE(get.body == a + b + c);
  EXPECT_EQ(get.header("ETag"), etag);
  EXPECT_EQ(get.header("Content-Type"), "application/x-big");
  EXPECT_EQ(get.header("x-vok-meta-origin"), "test");
  // The upload is gone once complete.
  EXPECT_EQ(complete("big.bin", id, completeBody({{1, ea}})).xml("Code"), "NoSuchUpload");
}

TEST_F(MultipartTest, EmptyPartListMakesAnEmptyObject) {
  const std::string id = initiate("empty");
  auto reply = complete("empty", id, "<CompleteMultipartUpload>\n</CompleteMultipartUpload>");
  EXPECT_EQ(reply.status, 200);
  const auto stored = vok::test::emulator().object("mp", "empty");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, "");
}

TEST_F(MultipartTest, CompletionErrors) {
  const std::string id = initiate("k");
  const std::string e1 = part("k", 1, id, "one");
  const std::string e2 = part("k", 2, id, "two");
  struct Case {
    std::string name, uploadId, body;
    long status;
    std::string code;
  } cases[] = {
      {"unknown upload", "nope", completeBody({{1, e1}}), 404, "NoSuchUpload"},
      {"unknown part", id, completeBody({{1, e1}, {3, e2}}), 400, "InvalidPart"},
      {"wrong etag", id, completeBody({{1, e2}}), 400, "InvalidPart"},
      {"descending", id, completeBody({{2, e2}, {1, e1}}), 400, "InvalidPartOrder"},
      {"repeated number", id, completeBody({{1, e1}, {1, e1}}), 400, "InvalidPartOrder"},
      {"not xml", id, "<CompleteMultipartUpload><Part>", 400, "MalformedXML"},
      {"no body", id, "", 400, "MalformedXML"},
      {"wrong root", id, "<Other/>", 400, "MalformedXML"},
      {"part without etag", id, "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part>"
                                "</CompleteMultipartUpload>", 400, "MalformedXML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = complete("k", c.uploadId, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.xml("Code"), c.code);
  }
  // None of them used the upload up; bare ETags are accepted too.
  const auto bare = [](std::string e) { return e.substr(1, e.size() - 2); };
  EXPECT_EQ(complete("k", id, completeBody({{1, bare(e1)}, {2, e2}})).status, 200);
  EXPECT_EQ(vok::test::emulator().object("mp", "k")->data, "onetwo");
}

TEST_F(MultipartTest, PartAndAbortErrors) {
  const std::string id = initiate("p");
  auto noUpload = send("PUT", objectUrl("mp", "p?partNumber=1&uploadId=nope"), {}, "x");
  EXPECT_EQ(noUpload.status, 404);
  EXPECT_EQ(noUpload.xml("Code"), "NoSuchUpload");
  auto otherKey = send("PUT", objectUrl("mp", "q?partNumber=1&uploadId=" + id), {}, "x");
  EXPECT_EQ(otherKey.xml("Code"), "NoSuchUpload");
  auto badNumber = send("PUT", objectUrl("mp", "p?partNumber=0&uploadId=" + id), {}, "x");
  EXPECT_EQ(badNumber.xml("Code"), "InvalidArgument");
  auto badDigest = send("PUT", objectUrl("mp", "p?partNumber=1&uploadId=" + id),
                        {"Content-Md5: " + md5Base64("y")}, "x");
  EXPECT_EQ(badDigest.xml("Code"), "BadDigest");

  EXPECT_EQ(send("DELETE", objectUrl("mp", "p?uploadId=" + id)).status, 204);
  auto again = send("DELETE", objectUrl("mp", "p?uploadId=" + id));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.xml("Code"), "NoSuchUpload");
  EXPECT_EQ(send("PUT", objectUrl("mp", "p?partNumber=1&uploadId=" + id), {}, "x").status, 404);
}

}  // namespace
}  // namespace vok::emulator::testing
