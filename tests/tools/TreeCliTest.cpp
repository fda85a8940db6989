// The listing and tree commands of the vok program against the in-process
// emulator, whose scripted faults play a store that misbehaves: walks that
// do not move on end every command, ls writes each page as it comes, and
// get -r writes nothing outside its folder nor through a link inside it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>

#include "EmulatorEnvironment.h"
#include "ScriptedListing.h"
#include "TempDir.h"
#include "TestSupport.h"
#include "VokProcess.h"
#include "VokTestSupport.h"

namespace vok::test {
namespace {

namespace fs = std::filesystem;

class TreeCommands : public ::testing::Test {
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

// Every entry under `root`, as paths relative to it.
std::set<std::string> entriesUnder(const fs::path& root) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    found.insert(entry.path().lexically_relative(root).generic_string());
  }
  return found;
}

// Tokens that cycle (A, B, A) and markers handed out afresh with the same
// uploads used to keep each of these commands walking, and growing, for
// ever. Now each ends with the reason, and ls has written the pages before.
TEST_F(TreeCommands, AListingThatDoesNotMoveOnEndsEveryCommand) {
  const std::string bucket = freshBucket();
  scriptObjectPages({{"", {"a"}, "A"}, {"A", {"b"}, "B"}, {"B", {"c"}, "A"}});
  auto uploads = makeFault(emulator::FaultKind::Scripted, "GET", "[?&]uploads(&|=|$)");
  uploads.count = 300;
  uploads.scripted.body =
      "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><NextKeyMarker>k"
      "</NextKeyMarker><NextUploadIdMarker>1</NextUploadIdMarker><Upload><Key>k</Key>"
      "<UploadId>1</UploadId></Upload></ListMultipartUploadsResult>";
  emulator().addFault(uploads);

  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> out;  // when set: what was written before the walk ended
  };
  const std::vector<Case> cases = {
      {{"ls", "-r", bucket}, "a\nb\n"}, {{"ls", "-l", bucket}, {}},
      {{"ls", "--json", bucket}, {}},   {{"get", "-r", bucket, file("out")}, {}},
      {{"uploads", bucket}, {}},        {{"uploads", "abort", bucket + "/k"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Finished f = vok(c.args);
    EXPECT_EQ(f.status, 1) << f.err;
    EXPECT_NE(f.err.find("the listing does not move on: page "), std::string::npos) << f.err;
    if (c.out) {
      EXPECT_EQ(f.out, *c.out);
    }
  }
  EXPECT_FALSE(fs::exists(file("out")));
}

// Pages go out as they come, yet the output is what one page would give:
// names in order, folders among them, and one JSON document.
TEST_F(TreeCommands, LsOfMorePagesThanOneWritesEveryNameOnce) {
  const std::string bucket = freshBucket();
  std::vector<std::string> names;
  for (int i = 0; i < 1100; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%04d", i);
    emulator().putObject(bucket, key, "x");
    names.emplace_back(key);
  }
  for (const char* folder : {"a/", "k0500/", "z/"}) {
    emulator().putObject(bucket, std::string(folder) + "inside", "y");
    names.emplace_back(folder);
  }
  std::sort(names.begin(), names.end());

  const Finished text = vok({"ls", bucket});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(lines(text.out), names);

  const Finished json = vok({"ls", "--json", bucket});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed.at("bucket"), bucket);
  EXPECT_EQ(parsed.at("prefix"), "");
  EXPECT_EQ(parsed.at("objects").size(), 1100U);
  EXPECT_EQ(parsed.at("objects")[1099].at("key"), "k1099");
  EXPECT_EQ(parsed.at("objects")[0].at("size"), 1);
  EXPECT_EQ(parsed.at("prefixes"), (std::vector<std::string>{"a/", "k0500/", "z/"}));

  const Finished none = vok({"ls", "--json", bucket + "/nothing/"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(nlohmann::json::parse(none.out),
            nlohmann::json::parse(R"({"bucket": ")" + bucket +
                                  R"(", "objects": [], "prefix": "nothing/", "prefixes": []})"));
}

// A listing that holds keys outside the prefix asked for used to crash
// get -r (std::out_of_range): they are skipped, each with a warning.
TEST_F(TreeCommands, GetRSkipsKeysTheListingHoldsOutsideThePrefix) {
  const std::string bucket = freshBucket();
  emulator().putObject(bucket, "pre/x", "inside");
  emulator().putObject(bucket, "abc", "short");
  emulator().putObject(bucket, "zzzz/long", "long");
  scriptObjectPages({{"", {"abc", "pre/x", "zzzz/long"}, ""}});
  const Finished f = vok({"get", "-r", bucket + "/pre/", file("out")});
  EXPECT_EQ(f.status, 0) << f.err;
  for (const char* key : {"abc", "zzzz/long"}) {
    EXPECT_NE(f.err.find("warning: the listing holds " + std::string(key) +
                         ", which is not under the prefix; skipped"),
              std::string::npos)
        << f.err;
  }
  EXPECT_EQ(entriesUnder(file("out")), std::set<std::string>{"x"});
  EXPECT_EQ(readFile(file("out/x")), "inside");
}

// Nothing is written outside the folder: not through a link planted in it,
// nor by a key whose parts climb out or name no entry. A link where a file
// goes is replaced, and what it pointed to stays as it was.
TEST_F(TreeCommands, GetRNeverWritesThroughALinkOrOutsideTheFolder) {
  const std::string bucket = freshBucket();
  fs::create_directories(file("out/real"));
  fs::create_directories(file("outside"));
  dir_.write("outside/victim", "victim");
  fs::create_symlink("../outside", file("out/link"));
  fs::create_symlink("../../outside", file("out/real/deeper"));
  fs::create_symlink("../outside/victim", file("out/flink"));
  emulator().putObject(bucket, "plain.txt", "plain");
  emulator().putObject(bucket, "real/kept.txt", "kept");
  emulator().putObject(bucket, "flink", "replaced");
  const std::vector<std::string> refused = {
      "link/escaped",  "real/deeper/escaped", "link/sub/escaped", "../up.txt", "a/../../up.txt",
      "./dot.txt",     "a/./dot.txt",         "/abs.txt",         "a//b.txt",  "a/..",
      "link/../up.txt"};
  for (const auto& key : refused) emulator().putObject(bucket, key, "bad");

  const Finished f = vok({"get", "-r", bucket, file("out")});
  EXPECT_EQ(f.status, 1) << f.err;
  EXPECT_NE(f.err.find(std::to_string(refused.size() + 3) + " objects: 3 written"),
            std::string::npos)
      << f.err;
  EXPECT_NE(
      f.err.find("get " + bucket + "/link/escaped -> " + file("out") + ": " + file("out/link") +
                 " is a symbolic link, and nothing is written through one"),
      std::string::npos)
      << f.err;
  EXPECT_EQ(entriesUnder(file("outside")), std::set<std::string>{"victim"});
  EXPECT_EQ(readFile(file("outside/victim")), "victim");
  EXPECT_EQ(fs::symlink_status(file("out/flink")).type(), fs::file_type::regular);
  EXPECT_EQ(readFile(file("out/flink")), "replaced");
  EXPECT_EQ(entriesUnder(file("out")), (std::set<std::string>{"flink", "link", "plain.txt", "real",
                                                              "real/deeper", "real/kept.txt"}));
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "out" || name == "outside" || name == "state" ||
                name.rfind("process-", 0) == 0)
        << "written outside the folder: " << name;
  }
}

// --content-type went unused by put -r: it now applies to every file.
TEST_F(TreeCommands, PutRGivesEveryFileTheContentTypeAskedFor) {
  const std::string bucket = freshBucket();
  fs::create_directories(file("tree/sub"));
  dir_.write("tree/a.txt", "a");
  dir_.write("tree/sub/b.json", "{}");
  const Finished asked =
      vok({"put", "-r", "--content-type", "application/x-test", file("tree"), bucket + "/t"});
  ASSERT_EQ(asked.status, 0) << asked.err;
  for (const char* key : {"t/a.txt", "t/sub/b.json"}) {
    const auto stored = emulator().object(bucket, key);
    ASSERT_TRUE(stored) << key;
    EXPECT_EQ(stored->contentType, "application/x-test") << key;
  }
  // Without it, each file's own type.
  const Finished guessed = vok({"put", "-r", file("tree"), bucket + "/g"});
  ASSERT_EQ(guessed.status, 0) << guessed.err;
  EXPECT_EQ(emulator().object(bucket, "g/sub/b.json")->contentType, "application/json");
}

}  // namespace
}  // namespace vok::test
