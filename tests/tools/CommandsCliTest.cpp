// Commands of the vok program against the in-process emulator: the s3://
// form of object names, ls's human sizes and summary, sync in each
// direction with its filters, --delete and --dryrun, and the one listing a
// tree transfer compares by.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "EmulatorEnvironment.h"
#include "TempDir.h"
#include "TestSupport.h"
#include "VokProcess.h"
#include "VokTestSupport.h"
#include "tools/TransferDefaults.h"

namespace vok::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(entry.path().lexically_relative(folder).string());
  }
  return names;
}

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
  // The same command on a terminal of its own; what it drew.
  Finished vokOnTerminal(std::vector<std::string> rest) const {
    Environment env = baseEnvironment(dir_.path());
    env["VOK_ACCESS_KEY_ID"] = kAccessKeyId;
    env["VOK_SECRET_ACCESS_KEY"] = kSecretAccessKey;
    std::vector<std::string> argv{kPtyRun, "--cols", "160", "--"};
    const auto command = vokArgs(emulatorHostId(), std::move(rest));
    argv.insert(argv.end(), command.begin(), command.end());
    return run(argv, env, dir_.path());
  }

  // The requests since the journal was last cleared, as "METHOD" or
  // "LIST" for a listing of objects.
  static std::vector<std::string> requests() {
    // The program has exited; the emulator may still be recording its last reply.
    EXPECT_TRUE(emulator().waitForNoneInFlight(std::chrono::seconds(20)));
    std::vector<std::string> seen;
    for (const auto& entry : emulator().journal()) {
      const bool listing =
          entry.method == "GET" && (entry.target.find("list-type") != std::string::npos ||
                                    entry.target.find("prefix=") != std::string::npos);
      seen.push_back(listing ? "LIST" : entry.method);
    }
    return seen;
  }
  static std::size_t count(const std::vector<std::string>& seen, const std::string& what) {
    return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), what));
  }
  // Sets a file's modification time `by` from now.
  void age(const std::string& name, std::chrono::seconds by) const {
    fs::last_write_time(file(name), fs::file_time_type::clock::now() + by);
  }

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

TEST_F(VokCommands, SyncUpComparesByOneListingAndDeletesWhatTheFolderLacks) {
  const std::string bucket = freshBucket();
  fs::create_directories(dir_.path() / "tree" / "sub");
  dir_.write("tree/a.txt", "alpha");
  dir_.write("tree/sub/b.log", "log");
  dir_.write("tree/sub/c.txt", "gamma");
  // Over 8 MiB: sent in parts, so its ETag is no MD5.
  dir_.write("tree/big.bin", patternBytes(9 * 1024 * 1024, 3));
  age("tree/big.bin", -std::chrono::hours(1));
  const std::string to = bucket + "/up";

  const Finished first = vok({"sync", file("tree"), to});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("4 files: 4 sent"), std::string::npos) << first.err;
  EXPECT_EQ(emulator().object(bucket, "up/sub/b.log")->data, "log");

  // Unchanged: one listing, no other request.
  emulator().clearJournal();
  const Finished again = vok({"sync", file("tree"), "s3://" + to});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("4 files: 0 sent (0 B), 4 unchanged, 0 failed"), std::string::npos)
      << again.err;
  EXPECT_EQ(requests(), std::vector<std::string>{"LIST"});

  // Same size, other bytes: a plain ETag tells. A part-sent object tells by
  // time: a file newer than it goes again, an older one of another content
  // only with --checksum (its MD5 metadata, one HEAD).
  dir_.write("tree/a.txt", "ALPHA");
  dir_.write("tree/big.bin", patternBytes(9 * 1024 * 1024, 4));
  age("tree/big.bin", -std::chrono::hours(1));
  emulator().clearJournal();
  const Finished byTime = vok({"sync", file("tree"), to});
  ASSERT_EQ(byTime.status, 0) << byTime.err;
  EXPECT_NE(byTime.err.find("4 files: 1 sent (5 B), 3 unchanged"), std::string::npos) << byTime.err;
  EXPECT_EQ(count(requests(), "HEAD"), 0U);
  emulator().clearJournal();
  const Finished byDigest = vok({"sync", "--checksum", file("tree"), to});
  ASSERT_EQ(byDigest.status, 0) << byDigest.err;
  EXPECT_NE(byDigest.err.find("4 files: 1 sent (9.0 MiB), 3 unchanged"), std::string::npos)
      << byDigest.err;
  EXPECT_EQ(count(requests(), "HEAD"), 1U);
  age("tree/big.bin", std::chrono::hours(1));
  EXPECT_NE(vok({"sync", file("tree"), to}).err.find("1 sent (9.0 MiB)"), std::string::npos);
  // A file from the future stays newer than any object: older again.
  age("tree/big.bin", -std::chrono::hours(1));

  // --delete, dry first: what the folder lacks goes, but not what the
  // filters leave out.
  fs::remove(file("tree/sub/c.txt"));
  fs::remove(file("tree/sub/b.log"));
  emulator().clearJournal();
  const Finished dry =
      vok({"sync", "--delete", "--dryrun", "--exclude", "*.log", file("tree"), to});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "(dryrun) rm " + to + "/sub/c.txt\n");
  EXPECT_EQ(requests(), std::vector<std::string>{"LIST"});
  const Finished removed = vok({"sync", "--delete", "--exclude", "*.log", file("tree"), to});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.err.find("2 files: 0 sent (0 B), 2 unchanged, 1 deleted, 0 failed"),
            std::string::npos)
      << removed.err;
  EXPECT_FALSE(emulator().object(bucket, "up/sub/c.txt"));
  EXPECT_TRUE(emulator().object(bucket, "up/sub/b.log"));
}

// The last filter that matches decides, as awscli applies them.
TEST_F(VokCommands, SyncFiltersApplyInTheOrderGiven) {
  fs::create_directories(dir_.path() / "tree" / "logs");
  for (const char* name : {"a.txt", "b.tmp", "logs/c.log", "logs/d.txt"}) {
    dir_.write(std::string("tree/") + name, name);
  }
  struct Case {
    std::vector<std::string> filters;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {{}, {"a.txt", "b.tmp", "logs/c.log", "logs/d.txt"}},
      {{"--exclude", "*.tmp"}, {"a.txt", "logs/c.log", "logs/d.txt"}},
      {{"--exclude", "*", "--include", "*.txt"}, {"a.txt", "logs/d.txt"}},
      {{"--include", "*.txt", "--exclude", "*"}, {}},
      {{"--exclude", "logs/*", "--include", "logs/c*"}, {"a.txt", "b.tmp", "logs/c.log"}},
      {{"--exclude", "?.t[a-m]p"}, {"a.txt", "logs/c.log", "logs/d.txt"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"sync", "--dryrun"};
    args.insert(args.end(), c.filters.begin(), c.filters.end());
    args.push_back(file("tree"));
    args.push_back("filtered/x");
    const Finished f = vok(args);
    ASSERT_EQ(f.status, 0) << f.err;
    std::vector<std::string> expected;
    for (const std::string& name : c.sent) {
      expected.push_back("(dryrun) put " + file("tree") + "/" + name + " -> filtered/x/" + name);
    }
    EXPECT_EQ(lines(f.out), expected) << testing::PrintToString(c.filters);
  }
  EXPECT_EQ(vok({"put", "--exclude", "*", file("tree/a.txt"), "filtered/a"}).status, 2);
}

TEST_F(VokCommands, SyncDownAndBetweenPrefixes) {
  const std::string bucket = freshBucket();
  emulator().putObject(bucket, "docs/a.txt", "aaa");
  emulator().putObject(bucket, "docs/sub/b.txt", "bb");
  const std::string into = file("down");

  ASSERT_EQ(vok({"sync", bucket + "/docs", into}).status, 0);
  EXPECT_EQ(readFile(file("down/a.txt")), "aaa");
  EXPECT_EQ(readFile(file("down/sub/b.txt")), "bb");
  dir_.write("down/extra.txt", "mine");
  emulator().clearJournal();
  const Finished again = vok({"sync", "--delete", "s3://" + bucket + "/docs/", into});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("2 objects: 0 written (0 B), 2 unchanged, 1 deleted"), std::string::npos)
      << again.err;
  EXPECT_EQ(requests(), std::vector<std::string>{"LIST"});
  EXPECT_FALSE(fs::exists(file("down/extra.txt")));
  // An object changed in the store comes again; get -r compares the same way.
  emulator().putObject(bucket, "docs/a.txt", "AAA");
  emulator().clearJournal();
  const Finished get = vok({"get", "-r", bucket + "/docs", into});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_NE(get.err.find("2 objects: 1 written (3 B), 1 unchanged"), std::string::npos) << get.err;
  EXPECT_EQ(count(requests(), "HEAD"), 0U);
  EXPECT_EQ(readFile(file("down/a.txt")), "AAA");

  // Prefix to prefix: copied inside the service, then nothing to do.
  emulator().clearJournal();
  const Finished copied = vok({"sync", bucket + "/docs", bucket + "/mirror"});
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_NE(copied.err.find("2 objects: 2 copied"), std::string::npos) << copied.err;
  for (const auto& entry : emulator().journal()) {
    EXPECT_TRUE(entry.method != "PUT" || entry.hasHeader("x-vok-copy-source")) << entry.target;
  }
  EXPECT_EQ(emulator().object(bucket, "mirror/sub/b.txt")->data, "bb");
  const Finished still = vok({"sync", bucket + "/docs", bucket + "/mirror"});
  EXPECT_NE(still.err.find("2 objects: 0 copied (0 B), 2 unchanged"), std::string::npos)
      << still.err;
  // Two folders are no sync.
  EXPECT_EQ(vok({"sync", file("down"), "./elsewhere"}).status, 2);
}

// --jobs 8 has 8 transfers on the wire, not as many as the client queue's
// five workers: eight downloads wait at once for the held replies.
TEST_F(VokCommands, JobsRunThatManyTransfersAtOnce) {
  const std::string bucket = freshBucket();
  for (int i = 0; i < 12; ++i) {
    emulator().putObject(bucket, "t/f" + std::to_string(i), std::string(64, 'x'));
  }
  auto hold = makeFault(emulator::FaultKind::HoldAfterBytes, "GET", "^/t/");
  hold.afterBytes = 1;
  hold.count = 8;
  emulator().addFault(hold);
  Environment env = baseEnvironment(dir_.path());
  env["VOK_ACCESS_KEY_ID"] = kAccessKeyId;
  env["VOK_SECRET_ACCESS_KEY"] = kSecretAccessKey;
  Process get(vokArgs(emulatorHostId(), {"get", "-r", "--jobs", "8", bucket + "/t", file("out")}),
              env, dir_.path());
  const bool eight = emulator().waitForHeldReplies(8, std::chrono::seconds(60));
  emulator().releaseHeldReplies();
  EXPECT_TRUE(eight) << "held at most " << emulator().heldReplies();
  ASSERT_EQ(get.wait(), 0) << get.err();
  EXPECT_NE(get.err().find("12 objects: 12 written"), std::string::npos) << get.err();
}

// The program's default sends several parts at once (the library's, one):
// that many part uploads held by the service are all on the wire together.
TEST_F(VokCommands, AResumableUploadSendsTheDefaultNumberOfPartsAtOnce) {
  constexpr int kAtOnce = tools::kPartsInFlight;
  static_assert(kAtOnce > 1);
  const std::string bucket = freshBucket();
  dir_.write("big.bin", patternBytes(9 * 1024 * 1024, 5));
  auto slow = makeFault(emulator::FaultKind::Delay, "PUT", "[?&]partNumber=");
  slow.count = kAtOnce;
  slow.delay = std::chrono::seconds(2);
  emulator().addFault(slow);
  // Small parts, so that the file has more of them than go at once.
  const Finished put = vok({"--part-size", "256KiB", "put", file("big.bin"), bucket + "/big.bin"});
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(emulator().maxInFlight(), kAtOnce);
  EXPECT_NE(vok({"put", "--help"}).out.find("--parts-in-flight INT=" + std::to_string(kAtOnce)),
            std::string::npos);
}

// Every way of get checks the bytes against the object's MD5: its plain
// ETag (not under SSE-KMS or SSE-C) and the MD5 metadata; a file target is
// left as it was, standard output's run exits 1; --range and --no-verify
// are not checked.
TEST_F(VokCommands, DownloadsAreCheckedAgainstTheObjectsMd5) {
  const std::string bucket = freshBucket();
  const std::string sent = "these bytes";
  // The MD5 of other bytes of the same size.
  const std::string other = VOKTool::calMd5SumWithData("other bytes");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> args;  // "FILE" and "DIR" stand for the targets
    bool checked;
  };
  const std::vector<std::pair<std::string, std::string>> badEtag{{"ETag", "\"" + other + "\""}};
  const std::vector<std::pair<std::string, std::string>> badMeta{{"ETag", "\"abc-2\""},
                                                                 {"x-vok-meta-md5", other}};
  const std::vector<std::pair<std::string, std::string>> kms{
      {"ETag", "\"" + other + "\""}, {"x-amz-server-side-encryption", "aws:kms"}};
  const std::vector<Case> cases = {
      {"to a file", badEtag, {"get", bucket + "/t/obj", "FILE"}, true},
      {"in one run", badEtag, {"get", "--no-resumable", bucket + "/t/obj", "FILE"}, true},
      {"to stdout", badEtag, {"get", bucket + "/t/obj", "-"}, true},
      {"by metadata", badMeta, {"get", "--no-resumable", bucket + "/t/obj", "FILE"}, true},
      {"by metadata to stdout", badMeta, {"get", bucket + "/t/obj", "-"}, true},
      {"a tree", badEtag, {"get", "-r", bucket + "/t", "DIR"}, true},
      {"unless told", badEtag, {"get", "--no-verify", bucket + "/t/obj", "FILE"}, false},
      {"unless told, to stdout", badEtag, {"get", "--no-verify", bucket + "/t/obj", "-"}, false},
      {"a range", badEtag, {"get", "--range", "0-3", bucket + "/t/obj", "-"}, false},
      {"under SSE-KMS", kms, {"get", "--no-resumable", bucket + "/t/obj", "FILE"}, false},
  };
  fs::create_directories(dir_.path() / "targets" / "dir");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetEmulator();
    emulator().putObject(bucket, "t/obj", sent);
    dir_.write("targets/file", "as it was");
    dir_.write("targets/dir/obj", "as it was");
    auto fake = makeFault(emulator::FaultKind::Scripted, "GET", "^/t/obj");
    fake.count = 100;
    fake.scripted.headers = c.headers;
    fake.scripted.headers.emplace_back("Content-Type", "application/octet-stream");
    fake.scripted.body = sent;
    emulator().addFault(fake);
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      if (arg == "FILE") arg = file("targets/file");
      if (arg == "DIR") arg = file("targets/dir");
    }
    const Finished f = vok(args);
    if (!c.checked) {
      EXPECT_EQ(f.status, 0) << f.err;
      continue;
    }
    EXPECT_EQ(f.status, 1) << f.err;
    EXPECT_NE(f.err.find("MD5"), std::string::npos) << f.err;
    EXPECT_EQ(readFile(file("targets/file")), "as it was");
    EXPECT_EQ(readFile(file("targets/dir/obj")), "as it was");
    // Nothing is left beside the targets.
    auto left = entriesOf(dir_.path() / "targets");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"dir", "dir/obj", "file"}));
  }
}

// On a terminal a tree draws one line: files done of all, bytes, rate, time
// left and the file in flight; then the summary stays.
TEST_F(VokCommands, TreesDrawOneProgressLineOnATerminal) {
  const std::string bucket = freshBucket();
  emulator().putObject(bucket, "t/a", "aaa");
  emulator().putObject(bucket, "t/b", "bbb");
  emulator().putObject(bucket, "t/slow", "sss");
  // The last one takes a second: the line is drawn meanwhile.
  auto hold = makeFault(emulator::FaultKind::HoldAfterBytes, "GET", "^/t/slow");
  hold.afterBytes = 1;
  hold.delay = std::chrono::seconds(1);
  emulator().addFault(hold);
  const Finished f = vokOnTerminal({"get", "-r", "--jobs", "1", bucket + "/t", file("out")});
  ASSERT_EQ(f.status, 0) << f.out;
  EXPECT_TRUE(std::regex_search(f.out, std::regex("\r[^\r\n]*2/3 files  6 B / 9 B  [^\r\n]*/s  ETA "
                                                  "[0-9:-]+  slow")))
      << f.out;
  EXPECT_NE(f.out.find("3 objects: 3 written (9 B), 0 unchanged, 0 failed"), std::string::npos)
      << f.out;
  EXPECT_EQ(readFile(file("out/slow")), "sss");
}

// A resumed upload says so on a line above its bar, which shows the MD5
// pass before the upload as its first phase.
TEST_F(VokCommands, AResumedUploadSaysSoAboveItsBar) {
  const std::string bucket = freshBucket();
  dir_.write("big.bin", patternBytes(9 * 1024 * 1024, 7));
  auto fault = makeFault(emulator::FaultKind::ErrorStatus, "PUT", "[?&]partNumber=5(&|$)");
  fault.count = 3;
  emulator().addFault(fault);
  const std::vector<std::string> put{
      "--parts-in-flight", "1", "--part-size", "256KiB", "put", file("big.bin"),
      bucket + "/big.bin"};
  EXPECT_EQ(vok(put).status, 1);
  emulator().clearFaults();
  const Finished f = vokOnTerminal(put);
  ASSERT_EQ(f.status, 0) << f.out;
  EXPECT_NE(f.out.find("  md5 ["), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("big.bin: resumed after 1.0 MiB\x1b[K\r\n"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("9.0 MiB / 9.0 MiB"), std::string::npos) << f.out;
}

TEST_F(VokCommands, QuietDropsStatusLinesButNeverErrors) {
  const std::string bucket = freshBucket();
  fs::create_directories(dir_.path() / "tree");
  dir_.write("tree/a.txt", "a");
  dir_.write("tree/b.txt", "b");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--quiet", "put", file("tree/a.txt"), bucket + "/a.txt"},
           {"put", "--quiet", "-r", file("tree"), bucket + "/tree"},
           {"sync", "--quiet", "--dryrun", file("tree"), bucket + "/other"},
           {"--quiet", "cp", bucket + "/a.txt", bucket + "/c.txt"},
           {"--quiet", "rm", bucket + "/c.txt"},
           {"--quiet", "get", bucket + "/a.txt", file("back.txt")},
           {"--quiet", "rm", "-r", bucket + "/tree"}}) {
    const Finished f = vok(args);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.err, "") << testing::PrintToString(args);
  }
  const Finished missing = vok({"--quiet", "get", bucket + "/none", file("none")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("vok: get " + bucket + "/none"), std::string::npos) << missing.err;
  auto refuse = makeFault(emulator::FaultKind::ErrorStatus, "PUT", "^/again/b\\.txt$");
  refuse.count = 3;
  emulator().addFault(refuse);
  const Finished tree = vok({"--quiet", "put", "-r", file("tree"), bucket + "/again"});
  EXPECT_EQ(tree.status, 1);
  EXPECT_NE(tree.err.find("b.txt: InternalError"), std::string::npos) << tree.err;
  EXPECT_NE(tree.err.find("2 files: 1 sent"), std::string::npos) << tree.err;
}

TEST_F(VokCommands, JsonGivesOneObjectPerFile) {
  const std::string bucket = freshBucket();
  fs::create_directories(dir_.path() / "tree");
  dir_.write("tree/a.txt", "a");
  dir_.write("tree/b.txt", "bb");
  ASSERT_EQ(vok({"put", file("tree/a.txt"), bucket + "/j/a.txt"}).status, 0);
  dir_.write("tree/c.txt", "ccc");
  auto refuse = makeFault(emulator::FaultKind::ErrorStatus, "PUT", "^/j/c\\.txt$");
  refuse.count = 3;
  emulator().addFault(refuse);
  const Finished f = vok({"put", "-r", "--json", "--jobs", "1", file("tree"), bucket + "/j"});
  EXPECT_EQ(f.status, 1) << f.err;
  std::map<std::string, nlohmann::json> items;
  for (const std::string& line : lines(f.out)) {
    const auto item = nlohmann::json::parse(line);
    items[item.at("path")] = item;
  }
  ASSERT_EQ(items.size(), 3U) << f.out;
  EXPECT_EQ(items["a.txt"].at("status"), "unchanged");
  EXPECT_EQ(items["b.txt"].at("status"), "sent");
  EXPECT_EQ(items["b.txt"].at("size"), 2);
  EXPECT_EQ(items["b.txt"].at("destination"), bucket + "/j/b.txt");
  EXPECT_EQ(items["b.txt"].at("source"), file("tree") + "/b.txt");
  EXPECT_EQ(items["c.txt"].at("status"), "failed");
  EXPECT_NE(items["c.txt"].at("error").get<std::string>().find("InternalError"), std::string::npos);
  // A sync with --delete says what it deleted.
  emulator().clearFaults();
  fs::remove(file("tree/b.txt"));
  const Finished sync = vok({"sync", "--json", "--delete", file("tree"), bucket + "/j"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  std::map<std::string, std::string> statuses;
  for (const std::string& line : lines(sync.out)) {
    const auto item = nlohmann::json::parse(line);
    statuses[item.at("path")] = item.at("status");
  }
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{
                          {"a.txt", "unchanged"}, {"b.txt", "deleted"}, {"c.txt", "sent"}}));
}

}  // namespace
}  // namespace vok::test
