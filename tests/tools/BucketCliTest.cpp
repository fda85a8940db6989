// The bucket and object-management commands of the vok program: mb, rb,
// ls without a bucket, rm -r, mv, cp with new metadata and into a prefix.
// Under the S3 profile each runs against an emulator of the test's own and
// against Ceph (scripts/ceph.sh; skipped, saying why, without a cluster),
// and the store is read back through the program itself; under the vok
// profile against the shared emulator, whose service has no bucket calls.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "EmulatorEnvironment.h"
#include "S3Stores.h"
#include "TempDir.h"
#include "TestSupport.h"
#include "VokProcess.h"
#include "VokTestSupport.h"
#include "emulator/Emulator.h"

namespace vok::test {
namespace {

namespace fs = std::filesystem;

class S3Commands : public S3CliTest {};

TEST_P(S3Commands, ABucketIsMadeListedAndRemovedOnlyEmptyOrByForce) {
  EXPECT_EQ(buckets().count(bucket_), 0u);
  EXPECT_NE(expect(0, {"mb", bucket_}).err.find("made bucket " + bucket_), std::string::npos);
  EXPECT_EQ(buckets().count(bucket_), 1u);
  const Finished plain = expect(0, {"ls"});
  EXPECT_NE(plain.out.find("  " + bucket_ + "\n"), std::string::npos) << plain.out;

  expect(0, {"put", file("a.txt", "a"), bucket_ + "/a.txt"});
  const Finished refused = expect(1, {"rb", bucket_});
  EXPECT_NE(refused.err.find("BucketNotEmpty"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("rb --force"), std::string::npos) << refused.err;
  EXPECT_EQ(buckets().count(bucket_), 1u);

  const Finished forced = expect(0, {"rb", "--force", bucket_});
  EXPECT_NE(forced.err.find("deleted " + bucket_ + "/a.txt"), std::string::npos) << forced.err;
  EXPECT_EQ(buckets().count(bucket_), 0u);
  expect(1, {"rb", bucket_});
  EXPECT_EQ(expect(2, {"mb", bucket_ + "/key"}).err.find("made"), std::string::npos);
}

TEST_P(S3Commands, RmROfAPrefixDeletesItsTreeInBatchesAndNothingBeside) {
  expect(0, {"mb", bucket_});
  for (int i = 0; i < 1005; ++i) file("many/f" + std::to_string(i), "x");
  expect(0, {"put", "-r", "--jobs", "8", (dir_.path() / "many").string(), bucket_ + "/many"});
  for (const char* key : {"tree/a", "tree/sub/b", "tree", "tree2/c", "treeish"}) {
    expect(0, {"put", file("one", key), bucket_ + "/" + key});
  }
  const Finished folder = expect(1, {"rm", bucket_ + "/tree/"});
  EXPECT_NE(folder.err.find("no such object, but objects lie under " + bucket_ + "/tree/"),
            std::string::npos)
      << folder.err;
  EXPECT_EQ(folder.err.find("deleted"), std::string::npos) << folder.err;

  const Finished tree = expect(0, {"rm", "-r", bucket_ + "/tree"});
  EXPECT_NE(tree.err.find("deleted 3 objects under " + bucket_ + "/tree"), std::string::npos)
      << tree.err;
  std::set<std::string> left{"tree2/c", "treeish"};
  for (int i = 0; i < 1005; ++i) left.insert("many/f" + std::to_string(i));
  EXPECT_EQ(keys(), left);

  settleJournal();
  if (emulator_) emulator_->clearJournal();
  const Finished many = expect(0, {"rm", "-r", "s3://" + bucket_ + "/many/"});
  EXPECT_NE(many.err.find("deleted 1005 objects"), std::string::npos) << many.err;
  EXPECT_EQ(keys(), (std::set<std::string>{"tree2/c", "treeish"}));
  if (emulator_) {
    EXPECT_EQ(journalCount("POST", "delete"), 2u) << "1005 keys, 1000 a request";
  }
}

TEST_P(S3Commands, CpWithNewMetadataIntoAPrefixAndMvThatKeepsIt) {
  expect(0, {"mb", bucket_});
  expect(0, {"put", file("report.txt", "quarterly"), bucket_ + "/in/report.txt", "--meta",
             "kind=first", "--content-type", "text/x-first"});
  expect(0, {"cp", bucket_ + "/in/report.txt", bucket_ + "/new/", "--meta", "Colour=blue",
             "--content-type", "text/x-second"});
  auto replaced = stat("new/report.txt");
  EXPECT_EQ(replaced["contentType"], "text/x-second");
  EXPECT_EQ(replaced["meta"], (nlohmann::json{{"colour", "blue"}})) << replaced.dump();

  expect(0, {"cp", bucket_ + "/in/report.txt", bucket_ + "/typed.txt", "--content-type",
             "text/x-third"});
  auto typed = stat("typed.txt");
  EXPECT_EQ(typed["contentType"], "text/x-third");
  EXPECT_EQ(typed["meta"], (nlohmann::json{{"kind", "first"}})) << typed.dump();

  const std::string etag = stat("in/report.txt")["etag"];
  const Finished moved = expect(0, {"mv", bucket_ + "/in/report.txt", bucket_ + "/done/"});
  EXPECT_NE(
      moved.err.find("moved " + bucket_ + "/in/report.txt -> " + bucket_ + "/done/report.txt"),
      std::string::npos)
      << moved.err;
  auto kept = stat("done/report.txt");
  EXPECT_EQ(kept["etag"], etag);
  EXPECT_EQ(kept["contentType"], "text/x-first");
  EXPECT_EQ(kept["meta"], (nlohmann::json{{"kind", "first"}}));
  EXPECT_EQ(keys("in/").size(), 0u);
  expect(2, {"mv", bucket_ + "/done/report.txt", bucket_ + "/done/"});
  expect(1, {"mv", bucket_ + "/no-such", bucket_ + "/elsewhere"});
}

// The store's refusals, which only the emulator can be made to give.
TEST_P(S3Commands, AKeyTheStoreRefusesAndACopyThatDiffersFailTheCommand) {
  if (!emulator_) GTEST_SKIP() << "faults are the emulator's";
  expect(0, {"mb", bucket_});
  for (const char* key : {"t/a", "t/b", "t/c"})
    expect(0, {"put", file("x", key), bucket_ + "/" + key});
  emulator::Fault partly = makeFault(emulator::FaultKind::Scripted, "POST", "delete");
  partly.scripted.body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult><Deleted><Key>t/a</Key></Deleted>"
      "<Error><Key>t/b</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
      "</DeleteResult>";
  emulator_->addFault(partly);
  const Finished rm = expect(1, {"rm", "-r", bucket_ + "/t"});
  EXPECT_NE(rm.err.find(bucket_ + "/t/b not deleted: AccessDenied (Access Denied)"),
            std::string::npos)
      << rm.err;
  EXPECT_NE(rm.err.find("1 not deleted"), std::string::npos) << rm.err;

  // A copy the store answers without making it: what lies at the target
  // is another object, and the source stays.
  emulator_->clearFaults();
  expect(0, {"put", file("y", "twelve bytes"), bucket_ + "/src"});
  expect(0, {"put", file("z", "old"), bucket_ + "/dst"});
  emulator::Fault lying = makeFault(emulator::FaultKind::Scripted, "PUT", "/dst$");
  lying.scripted.body =
      "<CopyObjectResult><ETag>&quot;4f0ea9b3f1ef5d4bd5f9d0b4a1c2e3f4&quot;</ETag>"
      "</CopyObjectResult>";
  emulator_->addFault(lying);
  const Finished mv = expect(1, {"mv", bucket_ + "/src", bucket_ + "/dst"});
  EXPECT_NE(mv.err.find("the copy is not the source (it holds 3 bytes, the source 12)"),
            std::string::npos)
      << mv.err;
  EXPECT_NE(mv.err.find("the source is kept"), std::string::npos) << mv.err;
  EXPECT_EQ(stat("src")["size"], 12);
}

TEST_P(S3Commands, RbForceAbortsTheUnfinishedUploadsToo) {
  if (!emulator_) GTEST_SKIP() << "the failed completion is the emulator's";
  expect(0, {"mb", bucket_});
  emulator_->addFault([] {
    emulator::Fault f = makeFault(emulator::FaultKind::ErrorStatus, "POST", "uploadId=");
    f.count = 3;
    return f;
  }());
  expect(1, {"put", "--resumable", file("big", std::string(9 << 20, 'b')), bucket_ + "/big"});
  emulator_->clearFaults();
  EXPECT_NE(expect(0, {"uploads", bucket_}).out.find("big"), std::string::npos);
  const Finished forced = expect(0, {"rb", "--force", bucket_});
  EXPECT_NE(forced.err.find("aborted " + bucket_ + "/big upload"), std::string::npos) << forced.err;
  EXPECT_EQ(buckets().count(bucket_), 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, S3Commands, ::testing::Values("emulator", "ceph"),
                         [](const auto& info) { return info.param; });

// Under the vok profile: the bucket calls say what the service lacks before
// anything is sent, rm -r deletes one by one, and mv and cp work as copies.
class VokProfileCommands : public ::testing::Test {
 protected:
  void SetUp() override { resetEmulator(); }
  Finished vok(std::vector<std::string> rest) const {
    Environment env = baseEnvironment(dir_.path());
    env["VOK_ACCESS_KEY_ID"] = kAccessKeyId;
    env["VOK_SECRET_ACCESS_KEY"] = kSecretAccessKey;
    return run(vokArgs(emulatorHostId(), std::move(rest)), env, dir_.path());
  }
  TempDir dir_;
};

TEST_F(VokProfileCommands, BucketCallsSayTheServiceHasNoneAndSendNothing) {
  const struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {{{"ls"}, "has no call that lists buckets"},
               {{"mb", "photos"}, "has no call that makes a bucket"},
               {{"rb", "--force", "photos"}, "has no call that removes a bucket"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Finished f = vok(c.args);
    EXPECT_EQ(f.status, 1) << f.err;
    EXPECT_NE(f.err.find(c.says), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("--service-profile s3"), std::string::npos) << f.err;
  }
  EXPECT_TRUE(emulator().journal().empty());
}

TEST_F(VokProfileCommands, RmRGoesOneByOneMvMovesAndRmOfAFolderAndCpWithMetaSaySo) {
  const std::string bucket = freshBucket();
  for (const char* key : {"tree/a", "tree/b/c", "treeish"}) emulator().putObject(bucket, key, "x");
  const Finished folder = vok({"rm", bucket + "/tree"});
  EXPECT_EQ(folder.status, 1) << folder.err;
  EXPECT_NE(folder.err.find("objects lie under " + bucket + "/tree/"), std::string::npos)
      << folder.err;

  resetEmulator();
  const Finished tree = vok({"rm", "-r", bucket + "/tree/"});
  EXPECT_EQ(tree.status, 0) << tree.err;
  EXPECT_NE(tree.err.find("deleted 2 objects"), std::string::npos) << tree.err;
  std::size_t deletes = 0;
  for (const auto& entry : emulator().journal()) {
    EXPECT_NE(entry.method, "POST") << entry.target;
    deletes += entry.method == "DELETE" ? 1 : 0;
  }
  EXPECT_EQ(deletes, 2u);
  EXPECT_FALSE(emulator().object(bucket, "tree/a"));
  EXPECT_TRUE(emulator().object(bucket, "treeish"));

  // The service keeps the source's metadata on a copy: cp says the new
  // metadata did not take rather than passing the copy off as one with it.
  const Finished meta = vok({"cp", bucket + "/treeish", bucket + "/copies/", "--meta", "a=b"});
  EXPECT_EQ(meta.status, 1) << meta.err;
  EXPECT_NE(meta.err.find("copied, but without the new metadata"), std::string::npos) << meta.err;
  EXPECT_TRUE(emulator().object(bucket, "copies/treeish"));

  const Finished moved = vok({"mv", bucket + "/treeish", bucket + "/moved/"});
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_FALSE(emulator().object(bucket, "treeish"));
  ASSERT_TRUE(emulator().object(bucket, "moved/treeish"));
  EXPECT_EQ(emulator().object(bucket, "moved/treeish")->data, "x");
}

}  // namespace
}  // namespace vok::test
