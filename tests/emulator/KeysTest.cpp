// Any non-empty key: sent percent-encoded in the path, decoded once by the
// emulator, signed over the path as sent, and never a file name.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "PlainHttp.h"
#include "TempDir.h"
#include "emulator/Emulator.h"

namespace vok::emulator::testing {
namespace {

constexpr const char* kId = "KEYSACCESSKEY";
constexpr const char* kSecret = "keys-secret";

// Bytes that may stand in a path stay; every other byte is %XX.
std::string encodePath(const std::string& key) {
  // The percent sign is not in the list, so "%41" is sent as "%2541" and one decoding gives "%41"
  // back. The slash is, so "a//b" goes out unchanged.
  static const std::string kept =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*,;=:@/";
  std::string out;
  for (const char ch : key) {
    if (kept.find(ch) != std::string::npos) {
      out.push_back(ch);
    } else {
      char hex[4];
      // Without the cast a byte such as 0xC3 could be sign-extended and print as FFFFFFC3; with it
      // "%C3" and its ending zero just fill the buffer.
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
      out += hex;
    }
  }
  return out;
}

class KeysTest : public ::testing::Test {
 protected:
  KeysTest() {
    EmulatorOptions o;
    o.dataDir = (dir_.path() / "data").string();
    o.accessKeyId = kId;
    o.secretAccessKey = kSecret;
    // Access is private so that a wrong signature shows up as a 403.
    o.buckets["priv"] = BucketAccess::Private;
    emu_ = std::make_unique<Emulator>(o);
    emu_->start();
  }
  std::string url(const std::string& path) const {
    return "http://priv.localhost:" + std::to_string(emu_->port()) + "/" + path;
  }
  // A request signed over `resource`, by default "/priv/" and the path as sent.
  HttpReply signedSend(const std::string& method, const std::string& path,
                       std::vector<std::string> headers = {},
                       std::optional<std::string> body = std::nullopt,
                       std::optional<std::string> resource = std::nullopt) const {
    // Taken once, because the signed text and the Date header must carry the same second.
    const std::string date = httpDate();
    std::string canonical;
    // Turns "x-vok-copy-source: /priv/a" into "x-vok-copy-source:/priv/a" and a newline. Headers
    // are taken in the order given and not sorted, and such a header must be passed in lower case
    // with a colon and a space.
    for (const auto& h : headers) {
      if (h.rfind("x-vok-", 0) == 0) {
        const auto colon = h.find(": ");
        canonical += h.substr(0, colon) + ":" + h.substr(colon + 2) + "\n";
      }
    }
    const std::string toSign =
        method + "\n\n\n" + date + "\n" + canonical + resource.value_or("/priv/" + path);
    headers.push_back("Authorization: VOK " + std::string(kId) + ":" +
                      hmacSha1Base64(kSecret, toSign));
    headers.push_back("Date: " + date);
    // The bare name stops libcurl from adding its own Content-Type to a request with a body; the
    // signed text has no value for one.
    headers.push_back("Content-Type:");
    return send(method, url(path), headers, body);
  }

  // Declared before the emulator and so destroyed after it: the folder outlasts the program part
  // that writes to it.
  TempDir dir_;
  std::unique_ptr<Emulator> emu_;
};

TEST_F(KeysTest, AnyKeyRoundTripsThroughEveryOperation) {
  // Among these are characters with a meaning in URLs, "+" that must not become a space, "%41"
  // that must not become "A", dot segments, control characters, a key of 1024 bytes and bytes that
  // are not valid UTF-8.
  const std::vector<std::string> keys = {"my photo.jpg",
                                         "+",
                                         "100%",
                                         "%41",
                                         "a?b",
                                         "c#d",
                                         "a&b=c;d:e@f",
                                         "\xC3\xA9",
                                         "\xF0\x9F\x98\x80",
                                         "a//b",
                                         "../x",
                                         "x/./../y",
                                         "/lead",
                                         "tab\tnl\ncr\r",
                                         "\x01\x7f",
                                         std::string(1024, 'k'),
                                         "\xff\xfe"};
  for (const auto& key : keys) {
    SCOPED_TRACE(encodePath(key));
    const std::string path = encodePath(key);
    ASSERT_EQ(signedSend("PUT", path, {}, key).status, 200);
    const auto stored = emu_->object("priv", key);
    ASSERT_TRUE(stored);
    // Each object holds its own key as data, so two keys mixed up would show here.
    EXPECT_EQ(stored->data, key);
    EXPECT_EQ(signedSend("HEAD", path).status, 200);
    EXPECT_EQ(signedSend("GET", path).body, key);
    // The signature covers the path as sent, not the key it decodes to.
    if (path != key) {
      // For "my photo.jpg" this signs the space while "%20" is sent. Keys such as "+" that encode
      // to themselves are left out, as both signatures would be equal.
      EXPECT_EQ(signedSend("GET", path, {}, std::nullopt, "/priv/" + key).status, 403);
    }
    // The copy source carries the source key encoded the same way.
    const auto copy =
        signedSend("PUT", "copy/" + path, {"x-vok-copy-source: /priv/" + path}, std::nullopt);
    EXPECT_EQ(copy.status, 200) << copy.body;
    ASSERT_TRUE(emu_->object("priv", "copy/" + key));
    EXPECT_EQ(emu_->object("priv", "copy/" + key)->data, key);
    // A multipart upload names the same key.
    const auto initiate = signedSend("POST", path + "?uploads");
    ASSERT_EQ(initiate.status, 200);
    const std::string id = initiate.xml("UploadId");
    // The added "m" makes the data differ from the first PUT, so the check after completion proves
    // that the upload replaced the object.
    const auto part = signedSend("PUT", path + "?partNumber=1&uploadId=" + id, {}, "m" + key);
    ASSERT_EQ(part.status, 200);
    const auto complete =
        signedSend("POST", path + "?uploadId=" + id, {},
                   "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
                       part.header("ETag") + "</ETag></Part></CompleteMultipartUpload>");
    EXPECT_EQ(complete.status, 200) << complete.body;
    EXPECT_EQ(emu_->object("priv", key)->data, "m" + key);
    EXPECT_EQ(signedSend("DELETE", path).status, 204);
    EXPECT_FALSE(emu_->object("priv", key));
  }
  // Nothing in the data folder is named after a key.
  const std::regex named(
      "[0-9a-f]{64}\\.obj|[0-9a-f]{32}|\\d{5}\\.part|upload|objects|uploads|tmp|lock");
  // The walk visits folders as well as files, and the copies made above are still stored, so there
  // are objects left to check.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path() / "data")) {
    const std::string name = e.path().filename().string();
    // regex_match has to cover the whole name, so a key with a permitted name inside it would
    // still fail.
    EXPECT_TRUE(std::regex_match(name, named)) << e.path();
  }
}

TEST_F(KeysTest, TheEmptyKeyIsNoObject) {
  // "/" alone addresses the bucket, and "%2F" is the key "/".
  EXPECT_EQ(signedSend("PUT", "", {}, "x").status, 400);
  // Written by hand because encodePath leaves a slash as it is.
  ASSERT_EQ(signedSend("PUT", "%2F", {}, "slash").status, 200);
  EXPECT_EQ(emu_->object("priv", "/")->data, "slash");
}

}  // namespace
}  // namespace vok::emulator::testing
