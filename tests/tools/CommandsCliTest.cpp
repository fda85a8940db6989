// Commands of the vok program against the in-process emulator: the s3://
// form of object names, ls's human sizes and summary.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "EmulatorEnvironment.h"
#include "TempDir.h"
#include "TestSupport.h"
#include "VokProcess.h"
#include "VokTestSupport.h"

namespace vok::test {
namespace {

namespace fs = std::filesystem;

class VokCommands : public ::testing::Test {
 protected:
  void SetUp() override { resetEmulator(); }
  void TearDown() override { resetEmulator(); }

  Finished vok(std::vector<std::string> rest) const {
    Environment env = baseEnvironment(dir_.path());
    env["VOK_ACCESS_KEY_ID"] = kAccessKeyId;
    env["VOK_SECRET_ACCESS_KEY"] = kSecretAccessKey;
    return run(vokArgs(emulatorHostId(), std::move(rest)), env, dir_.path());
  }
  std::string file(const std::string& name) const { return (dir_.path() / name).string(); }

  TempDir dir_;
};

TEST_F(VokCommands, EveryObjectNameMayBeWrittenAsAnS3Url) {
  const std::string bucket = freshBucket();
  dir_.write("a.txt", "alpha");
  const std::string url = "s3://" + bucket;
  struct Case {
    std::vector<std::string> args;
    std::string out;  // what standard output holds, when not empty
  };
  const std::vector<Case> cases = {
      {{"put", file("a.txt"), url + "/in/a.txt"}, ""},
      {{"put", file("a.txt"), url + "/in/"}, ""},
      {{"stat", url + "/in/a.txt"}, "Size"},
      {{"ls", "-r", url}, "in/a.txt"},
      {{"ls", url + "/in/"}, "in/a.txt"},
      {{"cp", url + "/in/a.txt", url + "/copy.txt"}, ""},
      {{"get", url + "/copy.txt", "-"}, "alpha"},
      {{"get", "-r", url + "/in", file("back")}, ""},
      {{"url", url + "/copy.txt"}, bucket},
      {{"uploads", url}, ""},
      {{"rm", url + "/copy.txt"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Finished f = vok(c.args);
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_NE(f.out.find(c.out), std::string::npos) << f.out;
    EXPECT_EQ(f.err.find("s3:"), std::string::npos) << f.err;
  }
  EXPECT_EQ(readFile(file("back/a.txt")), "alpha");
  // The scheme alone names no bucket.
  EXPECT_EQ(vok({"stat", "s3://"}).status, 2);
  EXPECT_EQ(vok({"ls", "s3://"}).status, 2);
}

TEST_F(VokCommands, LsShowsHumanSizesAndASummary) {
  const std::string bucket = freshBucket();
  dir_.write("small", std::string(100, 's'));
  dir_.write("big", std::string(3 * 1024 * 1024 / 2, 'b'));
  ASSERT_EQ(vok({"put", file("small"), bucket + "/t/small"}).status, 0);
  ASSERT_EQ(vok({"put", file("big"), bucket + "/t/sub/big"}).status, 0);

  const Finished human = vok({"ls", "-h", "-r", bucket + "/t/"});
  ASSERT_EQ(human.status, 0) << human.err;
  const auto rows = lines(human.out);
  ASSERT_EQ(rows.size(), 3U) << human.out;
  EXPECT_TRUE(std::regex_search(rows[0], std::regex("^ +100 B  .*  t/small$"))) << rows[0];
  EXPECT_TRUE(std::regex_search(rows[1], std::regex("^ +1\\.5 MiB  .*  t/sub/big$"))) << rows[1];
  EXPECT_EQ(rows[2], "2 objects, 1.5 MiB (1572964 bytes)");

  // One folder at a time: its folders are no objects.
  const Finished folder = vok({"ls", "--summarize", bucket + "/t/"});
  ASSERT_EQ(folder.status, 0) << folder.err;
  EXPECT_EQ(folder.out, "t/small\nt/sub/\n1 object, 100 bytes\n");
  // The JSON document keeps its shape; -h still asks for help only as --help.
  const Finished json = vok({"ls", "-h", "--json", bucket + "/t/"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.find("objects,"), std::string::npos) << json.out;
  EXPECT_EQ(vok({"ls", "--help"}).status, 0);
}

}  // namespace
}  // namespace vok::test
