// The tree commands of the vok program (put -r, get -r, sync) under the S3
// profile, against an emulator of the test's own and against Ceph: --delete
// in batches of DeleteObjects.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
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

INSTANTIATE_TEST_SUITE_P(Stores, S3Trees, ::testing::Values("emulator", "ceph"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vok::test
