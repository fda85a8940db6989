// The tree commands of the vok program (put -r, get -r, sync) under the S3
// profile, against an emulator of the test's own and against Ceph: what a
// second run leaves alone, sync in both directions and prefix to prefix,
// the filters, --delete in batches of DeleteObjects, and the comparison of
// files with objects uploaded in parts by another tool.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PlainHttp.h"
#include "S3Stores.h"
#include "TestSupport.h"
#include "VokProcess.h"
#include "VokTestSupport.h"

namespace vok::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class S3Trees : public S3CliTest {
 protected:
  std::string folder(const std::string& name) const { return (dir_.path() / name).string(); }
  // Sets the file's modification time `offset` from now.
  void touch(const std::string& path, std::chrono::seconds offset) const {
    fs::last_write_time(path, fs::file_time_type::clock::now() + offset);
  }
  // `data` put from standard input in parts of 5 MiB, as a tool that keeps
  // no MD5 of its own leaves an object: its ETag is no MD5.
  void putInParts(const std::string& data, const std::string& key) const {
    const std::string source = file("stdin-" + std::to_string(data.size()), data);
    Environment env = baseEnvironment(dir_.path());
    env["VOK_ACCESS_KEY_ID"] = store_.keyId;
    env["VOK_SECRET_ACCESS_KEY"] = store_.secret;
    env["VOK_STDIN_FILE"] = source;
    const Finished f = run({"/bin/sh", "-c", "exec \"$@\" < \"$VOK_STDIN_FILE\"", "sh", kVok,
                            "--host", store_.host, "--service-profile", "s3", "--path-style",
                            "--part-size", "5MiB", "put", "-", bucket_ + "/" + key},
                           env, dir_.path());
    ASSERT_EQ(f.status, 0) << f.err;
    ASSERT_NE(stat(key)["etag"].get<std::string>().find('-'), std::string::npos)
        << "not in parts: " << stat(key).dump();
  }
  std::size_t requests(const std::string& method, const std::string& piece = {}) const {
    return emulator_ ? journalCount(method, piece) : 0;
  }
  void clearJournal() const {
    settleJournal();
    if (emulator_) emulator_->clearJournal();
  }
};

// The --json lines of a tree command: path to status.
std::map<std::string, std::string> statuses(const Finished& f) {
  std::map<std::string, std::string> found;
  for (const std::string& line : lines(f.out)) {
    const auto item = nlohmann::json::parse(line, nullptr, false);
    if (item.is_discarded() || !item.contains("path")) {
      ADD_FAILURE() << "not a line of JSON: " << line;
      continue;
    }
    found[item["path"].get<std::string>()] = item["status"].get<std::string>();
  }
  return found;
}

TEST_P(S3Trees, SyncDeleteRemovesExactlyTheExtraObjectsInBatches) {
  expect(0, {"mb", bucket_});
  std::set<std::string> extra;
  for (int i = 0; i < 1005; ++i) {
    file("extra/e" + std::to_string(i), "x");
    extra.insert("e" + std::to_string(i));
  }
  expect(0, {"put", "-r", "--jobs", "8", folder("extra"), bucket_ + "/site"});
  expect(0, {"put", file("one", "outside"), bucket_ + "/sitemap"});
  expect(0, {"put", file("one", "outside"), bucket_ + "/other/e1"});
  file("site/index.html", "home");
  file("site/a/e2", "kept, under another path");

  clearJournal();
  const Finished sync =
      expect(0, {"sync", "--delete", "--json", folder("site"), bucket_ + "/site"});
  std::map<std::string, std::string> want{{"index.html", "sent"}, {"a/e2", "sent"}};
  for (const std::string& path : extra) want[path] = "deleted";
  EXPECT_EQ(statuses(sync), want);
  EXPECT_NE(sync.err.find("2 files: 2 sent (28 B), 0 unchanged, 1005 deleted, 0 failed"),
            std::string::npos)
      << sync.err;
  EXPECT_EQ(keys(), (std::set<std::string>{"site/index.html", "site/a/e2", "sitemap", "other/e1"}));
  if (emulator_) {
    EXPECT_EQ(requests("POST", "?delete"), 2u) << "1005 keys, 1000 a request";
    EXPECT_EQ(requests("DELETE"), 0u);
  }

  clearJournal();
  const Finished again = expect(0, {"sync", "--delete", folder("site"), bucket_ + "/site"});
  EXPECT_NE(again.err.find("0 sent (0 B), 2 unchanged, 0 deleted, 0 failed"), std::string::npos)
      << again.err;
  EXPECT_EQ(requests("PUT") + requests("POST") + requests("DELETE"), 0u);
}

// A store without DeleteObjects (501) has each extra object deleted on its
// own; a batch the store refuses, or a key it fails on, is a failure of
// each key it leaves, told on a line and in --json, and the exit status 1.
TEST_P(S3Trees, SyncDeleteTellsEachKeyABatchLeftAndGoesOnWithoutBatches) {
  if (!emulator_) GTEST_SKIP() << "the faults are the emulator's";
  struct Case {
    const char* name;
    emulator::Fault fault;
    std::map<std::string, std::string> statuses;  // of the extra objects
    std::optional<std::set<std::string>> left;    // of them, where the store did as it said
    std::size_t deletes;                          // DELETE requests
  };
  auto refused = [](int status, const char* code) {
    auto fault = makeFault(emulator::FaultKind::ErrorStatus, "POST", "[?&]delete");
    fault.status = status;
    fault.errorCode = code;
    fault.count = 100;
    return fault;
  };
  auto oneFails = makeFault(emulator::FaultKind::Scripted, "POST", "[?&]delete");
  oneFails.scripted.headers = {{"Content-Type", "application/xml"}};
  oneFails.scripted.body =
      "<DeleteResult><Error><Key>site/x2</Key><Code>AccessDenied</Code><Message>no</Message>"
      "</Error><Error><Key>s</Key><Code>AccessDenied</Code></Error></DeleteResult>";
  const std::vector<Case> cases = {
      {"no DeleteObjects",
       refused(501, "NotImplemented"),
       {{"x1", "deleted"}, {"x2", "deleted"}, {"x3", "deleted"}},
       std::set<std::string>{},
       3},
      {"DeleteObjects refused",
       refused(403, "AccessDenied"),
       {{"x1", "failed"}, {"x2", "failed"}, {"x3", "failed"}},
       std::set<std::string>{"x1", "x2", "x3"},
       0},
      // A scripted reply, which also names a key not asked for: the store
      // said so and did nothing.
      {"one key failed",
       oneFails,
       {{"x1", "deleted"}, {"x2", "failed"}, {"x3", "deleted"}},
       std::nullopt,
       0},
  };
  expect(0, {"mb", bucket_});
  file("site/index.html", "home");
  expect(0, {"put", "-r", folder("site"), bucket_ + "/site"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* key : {"x1", "x2", "x3"})
      emulator_->putObject(bucket_, "site/" + std::string(key), "x");
    emulator_->addFault(c.fault);
    clearJournal();
    const Finished f = vok({"sync", "--delete", "--json", folder("site"), bucket_ + "/site"});
    emulator_->clearFaults();
    EXPECT_EQ(f.status, c.statuses.at("x2") == "deleted" ? 0 : 1) << f.err;
    std::map<std::string, std::string> want = c.statuses;
    want["index.html"] = "unchanged";
    EXPECT_EQ(statuses(f), want);
    for (const auto& [key, status] : c.statuses) {
      if (status != "failed") continue;
      EXPECT_NE(f.err.find("vok: rm " + bucket_ + "/site/" + key + ": "), std::string::npos)
          << f.err;
    }
    EXPECT_EQ(requests("DELETE"), c.deletes);
    std::set<std::string> left;
    for (const char* key : {"x1", "x2", "x3"}) {
      if (emulator_->object(bucket_, "site/" + std::string(key))) left.insert(key);
    }
    if (c.left) {
      EXPECT_EQ(left, *c.left);
    }
  }
}

TEST_P(S3Trees, TreesGoBothWaysAndPrefixToPrefixAndASecondRunSendsNothing) {
  expect(0, {"mb", bucket_});
  const std::map<std::string, std::string> tree{
      {"a.txt", "alpha"}, {"sub/b.log", "beta"}, {"sub/c.txt", "gamma"}};
  for (const auto& [path, text] : tree) file("tree/" + path, text);

  const Finished first = expect(0, {"put", "-r", folder("tree"), bucket_ + "/up"});
  EXPECT_NE(first.err.find("3 files: 3 sent"), std::string::npos) << first.err;
  clearJournal();
  const Finished second = expect(0, {"put", "-r", "--json", folder("tree"), bucket_ + "/up"});
  EXPECT_EQ(statuses(second),
            (std::map<std::string, std::string>{
                {"a.txt", "unchanged"}, {"sub/b.log", "unchanged"}, {"sub/c.txt", "unchanged"}}));
  EXPECT_EQ(requests("PUT"), 0u);

  // Down, with the check of each file, and again with nothing to write.
  expect(0, {"sync", bucket_ + "/up", folder("down")});
  expect(0, {"get", "-r", "s3://" + bucket_ + "/up/", folder("got")});
  for (const auto& [path, text] : tree) {
    EXPECT_EQ(readFile(folder("down/" + path)), text) << path;
    EXPECT_EQ(readFile(folder("got/" + path)), text) << path;
  }
  clearJournal();
  const Finished down = expect(0, {"sync", bucket_ + "/up", folder("down")});
  EXPECT_NE(down.err.find("3 objects: 0 written (0 B), 3 unchanged"), std::string::npos)
      << down.err;
  EXPECT_EQ(requests("GET", "/up/"), 0u);

  const Finished copied = expect(0, {"sync", "s3://" + bucket_ + "/up", bucket_ + "/copy/"});
  EXPECT_NE(copied.err.find("3 objects: 3 copied"), std::string::npos) << copied.err;
  EXPECT_EQ(keys("copy/"),
            (std::set<std::string>{"copy/a.txt", "copy/sub/b.log", "copy/sub/c.txt"}));
  clearJournal();
  const Finished recopied = expect(0, {"sync", bucket_ + "/up", bucket_ + "/copy"});
  EXPECT_NE(recopied.err.find("3 unchanged"), std::string::npos) << recopied.err;
  EXPECT_EQ(requests("PUT"), 0u);

  // The filters choose on both sides: what they leave out is neither sent
  // nor deleted.
  expect(0, {"sync", "--exclude", "*.log", folder("tree"), bucket_ + "/some"});
  EXPECT_EQ(keys("some/"), (std::set<std::string>{"some/a.txt", "some/sub/c.txt"}));
  expect(0, {"put", file("one", "stray"), bucket_ + "/some/sub/stray.txt"});
  const Finished filtered = expect(0, {"sync", "--delete", "--json", "--exclude", "*", "--include",
                                       "sub/*", folder("tree"), bucket_ + "/some"});
  EXPECT_EQ(statuses(filtered),
            (std::map<std::string, std::string>{
                {"sub/b.log", "sent"}, {"sub/c.txt", "unchanged"}, {"sub/stray.txt", "deleted"}}));
  EXPECT_EQ(keys("some/"),
            (std::set<std::string>{"some/a.txt", "some/sub/b.log", "some/sub/c.txt"}));
}

// The comparison where a listing tells no MD5 (an object put in parts) goes
// by the modification times; where both sides have an MD5 it goes by them.
TEST_P(S3Trees, ObjectsInPartsGoByTimeAndPlainOnesByTheirMd5) {
  expect(0, {"mb", bucket_});
  const std::string big = patternBytes((6u << 20) + 1000, 29);
  putInParts(big, "mp/big.bin");
  expect(0, {"put", file("tree/plain.txt", "plain"), bucket_ + "/mp/plain.txt"});
  file("tree/big.bin", big);

  // Written by another tool after the object was made: newer, and so the same.
  file("down/big.bin", big);
  touch(folder("down/big.bin"), 1h);
  const Finished down = expect(0, {"sync", "--json", bucket_ + "/mp", folder("down")});
  EXPECT_EQ(statuses(down),
            (std::map<std::string, std::string>{{"big.bin", "unchanged"}, {"plain.txt", "sent"}}));
  EXPECT_EQ(readFile(folder("down/plain.txt")), "plain");

  // Up: a file older than the object in parts is the same; a plain MD5
  // equal to the file's is the same whatever the times.
  touch(folder("tree/big.bin"), -1h);
  touch(folder("tree/plain.txt"), 1h);
  const Finished same = expect(0, {"put", "-r", "--json", folder("tree"), bucket_ + "/mp"});
  EXPECT_EQ(statuses(same), (std::map<std::string, std::string>{{"big.bin", "unchanged"},
                                                                {"plain.txt", "unchanged"}}));

  // Changed since: the newer file in parts, and the plain one of the same
  // size but other bytes though older, are sent again.
  touch(folder("tree/big.bin"), 1h);
  file("tree/plain.txt", "PLAIN");
  touch(folder("tree/plain.txt"), -1h);
  const Finished changed = expect(0, {"put", "-r", "--json", folder("tree"), bucket_ + "/mp"});
  EXPECT_EQ(statuses(changed),
            (std::map<std::string, std::string>{{"big.bin", "sent"}, {"plain.txt", "sent"}}));
  expect(0, {"get", "-r", bucket_ + "/mp", folder("back")});
  EXPECT_EQ(readFile(folder("back/plain.txt")), "PLAIN");
  EXPECT_TRUE(readFile(folder("back/big.bin")) == big);
}

// "2027-01-03T15:10:38.000Z" as seconds since the epoch.
std::int64_t isoSeconds(const std::string& iso) {
  std::tm parts{};
  EXPECT_EQ(std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &parts.tm_year, &parts.tm_mon,
                        &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec),
            6)
      << iso;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&parts));
}

// A file written from an object takes the object's LastModified, so a
// folder synced down and back up again sends nothing, objects in parts too.
TEST_P(S3Trees, AFolderSyncedDownAndBackSendsNothing) {
  expect(0, {"mb", bucket_});
  putInParts(patternBytes((5u << 20) + 10, 31), "tree/big.bin");
  expect(0, {"put", file("small.txt", "small"), bucket_ + "/tree/sub/small.txt"});
  expect(0, {"sync", bucket_ + "/tree", folder("down")});
  const Finished listed = expect(0, {"ls", "-r", "--json", bucket_ + "/tree/"});
  const auto doc = nlohmann::json::parse(listed.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << listed.out;
  ASSERT_EQ(doc["objects"].size(), 2u) << listed.out;
  for (const auto& entry : doc["objects"]) {
    const std::string key = entry["key"].get<std::string>();
    struct stat written {};
    ASSERT_EQ(::stat(folder("down/" + key.substr(5)).c_str(), &written), 0) << key;
    EXPECT_EQ(written.st_mtim.tv_sec, isoSeconds(entry["lastModified"].get<std::string>())) << key;
    EXPECT_EQ(written.st_mtim.tv_nsec, 0) << key;
  }
  clearJournal();
  const Finished back = expect(0, {"sync", "--json", folder("down"), bucket_ + "/tree"});
  EXPECT_EQ(statuses(back), (std::map<std::string, std::string>{{"big.bin", "unchanged"},
                                                                {"sub/small.txt", "unchanged"}}));
  EXPECT_EQ(requests("PUT") + requests("POST"), 0u);
}

// get -r checks each file against the MD5 the object's ETag is: bytes that
// differ in transit are no file of the folder.
TEST_P(S3Trees, GetRKeepsNoFileWhoseBytesDoNotMatchTheEtag) {
  if (!emulator_) GTEST_SKIP() << "the bytes are altered by the emulator";
  expect(0, {"mb", bucket_});
  expect(0, {"put", file("tree/good.txt", "good"), bucket_ + "/in/good.txt"});
  expect(0, {"put", file("tree/bad.txt", "true"), bucket_ + "/in/bad.txt"});
  auto altered = makeFault(emulator::FaultKind::Scripted, "GET", "/in/bad\\.txt");
  altered.count = 100;
  altered.scripted.headers = {{"Content-Length", "4"},
                              {"ETag", "\"" + emulator::testing::md5Hex("true") + "\""},
                              {"Last-Modified", "Sun, 03 Jan 2027 12:00:00 GMT"}};
  altered.scripted.body = "fals";
  emulator_->addFault(altered);
  const Finished f = expect(1, {"get", "-r", bucket_ + "/in", folder("down")});
  EXPECT_NE(f.err.find("1 failed"), std::string::npos) << f.err;
  EXPECT_EQ(readFile(folder("down/good.txt")), "good");
  EXPECT_FALSE(fs::exists(folder("down/bad.txt")));
}

INSTANTIATE_TEST_SUITE_P(Stores, S3Trees, ::testing::Values("emulator", "ceph"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vok::test
