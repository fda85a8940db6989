#include <gtest/gtest.h>

#include "EmulatorEnvironment.h"
#include "EmulatorTestSupport.h"

namespace vok::emulator::testing {
namespace {

std::string url(const std::string& bucket, const std::string& key) {
  return "http://" + bucket + "." + vok::test::emulatorHostId() + "/" + key;
}

class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override { vok::test::resetEmulator(); }
};

TEST_F(ObjectsTest, PutThenGetReturnsBodyAndMetadata) {
  const std::string body = "hello emulator";
  auto put = send("PUT", url("b1", "dir/a.txt"),
                   {"Content-Type: text/plain", "x-vok-meta-colour: blue",
                    "Content-Md5: " + md5Base64(body)},
                   body);
  ASSERT_EQ(put.result, CURLE_OK);
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.header("ETag"), "\"" + md5Hex(body) + "\"");
  EXPECT_FALSE(put.header("x-vok-request-id").empty());

  auto get = send("GET", url("b1", "dir/a.txt"));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, body);
  EXPECT_EQ(get.header("Content-Type"), "text/plain");
  EXPECT_EQ(get.header("x-vok-meta-colour"), "blue");
  EXPECT_EQ(get.header("Content-Length"), std::to_string(body.size()));
}

}  // namespace
}  // namespace vok::emulator::testing
