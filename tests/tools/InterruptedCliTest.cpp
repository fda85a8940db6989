// The vok program against the in-process emulator, whose faults interrupt a
// transfer at a known point and whose journal shows what went over the
// wire: resuming an interrupted put, Ctrl-C, and the progress display on a
// real pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <regex>
#include <set>

#include "EmulatorEnvironment.h"
#include "TempDir.h"
#include "TestSupport.h"
#include "VokProcess.h"
#include "VokTestSupport.h"

namespace vok::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPart = 256 * 1024;

std::vector<int> numbers(int first, int last) {
  std::vector<int> all(static_cast<std::size_t>(last - first + 1));
  std::iota(all.begin(), all.end(), first);
  return all;
}

class VokAgainstEmulator : public ::testing::Test {
 protected:
  void SetUp() override { resetEmulator(); }
  void TearDown() override { resetEmulator(); }

  Environment env() const {
    Environment e = baseEnvironment(dir_.path());
    e["VOK_ACCESS_KEY_ID"] = kAccessKeyId;
    e["VOK_SECRET_ACCESS_KEY"] = kSecretAccessKey;
    return e;
  }
  std::vector<std::string> args(std::vector<std::string> rest) const {
    return vokArgs(emulatorHostId(), std::move(rest));
  }
  Finished vok(std::vector<std::string> rest) const {
    return run(args(std::move(rest)), env(), dir_.path());
  }
  // The same command on a terminal of its own.
  Finished vokOnTerminal(std::vector<std::string> rest, const std::string& interruptOn = "") const {
    std::vector<std::string> argv{kPtyRun, "--cols", "120"};
    if (!interruptOn.empty()) {
      argv.push_back("--interrupt-on");
      argv.push_back(interruptOn);
    }
    argv.push_back("--");
    const auto command = args(std::move(rest));
    argv.insert(argv.end(), command.begin(), command.end());
    return run(argv, env(), dir_.path());
  }
  std::string file(const std::string& name) const { return (dir_.path() / name).string(); }
  // The command with standard input from `input` and standard output into
  // `output` (paths of the test's folder, or devices).
  Finished vokRedirected(std::vector<std::string> rest, const std::string& input,
                         const std::string& output = "") const {
    std::vector<std::string> argv{
        "/bin/sh", "-c",
        "exec \"$@\" <'" + input + "'" + (output.empty() ? "" : " >'" + output + "'"), "sh"};
    const auto command = args(std::move(rest));
    argv.insert(argv.end(), command.begin(), command.end());
    return run(argv, env(), dir_.path());
  }

  // Waits until the service has accepted part `part` of `key`.
  static bool waitForAcceptedPart(const std::string& key, int part) {
    const auto deadline = std::chrono::steady_clock::now() + kProcessWait;
    for (;;) {
      const auto parts = acceptedParts(emulator().journal(), key);
      if (std::find(parts.begin(), parts.end(), part) != parts.end()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      emulator().waitForJournal(emulator().journal().size() + 1, std::chrono::milliseconds(200));
    }
  }

  // Waits until the journal shows the complete request of `key`: the
  // emulator records a request once its reply is out, which may be just
  // after the client has read it and exited.
  static bool waitForCompletion(const std::string& key) {
    const auto deadline = std::chrono::steady_clock::now() + kProcessWait;
    for (;;) {
      for (const auto& e : emulator().journal()) {
        if (e.method == "POST" && e.target.rfind("/" + key + "?uploadId=", 0) == 0) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      emulator().waitForJournal(emulator().journal().size() + 1, std::chrono::milliseconds(200));
    }
  }

  TempDir dir_;
};

TEST_F(VokAgainstEmulator, InterruptedPutResumesWithTheRemainingParts) {
  const std::string bucket = freshBucket();
  const std::string content = patternBytes(9 * 1024 * 1024 + 100, 1);
  const int parts = static_cast<int>((content.size() + kPart - 1) / kPart);
  dir_.write("big.bin", content);
  // Every send of part 5 fails, so the first run ends there. One part at a
  // time (the program sends several by default), so the parts accepted
  // before it are known.
  auto fault = makeFault(emulator::FaultKind::ErrorStatus, "PUT", "[?&]partNumber=5(&|$)");
  fault.count = 3;
  emulator().addFault(fault);

  const Finished first = vok({"--parts-in-flight", "1", "--part-size", "256KiB", "put",
                              file("big.bin"), bucket + "/big.bin"});
  EXPECT_EQ(first.status, 1) << first.err;
  ASSERT_EQ(lines(first.err).size(), 1U) << first.err;
  EXPECT_NE(first.err.find("InternalError"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("(HTTP 500)"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("run the same command again to resume"), std::string::npos) << first.err;
  EXPECT_EQ(acceptedParts(emulator().journal(), "big.bin"), numbers(1, 4));
  EXPECT_FALSE(emulator().object(bucket, "big.bin"));

  emulator().clearFaults();
  emulator().clearJournal();
  const Finished second = vok({"--parts-in-flight", "1", "--part-size", "256KiB", "put",
                               file("big.bin"), bucket + "/big.bin"});
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_TRUE(waitForCompletion("big.bin"));
  EXPECT_EQ(acceptedParts(emulator().journal(), "big.bin"), numbers(5, parts));
  EXPECT_NE(second.err.find("resumed after 1.0 MiB"), std::string::npos) << second.err;
  const auto stored = emulator().object(bucket, "big.bin");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->data == content);
}

TEST_F(VokAgainstEmulator, InterruptedGetResumesWithTheRemainingRanges) {
  constexpr std::size_t kRange = 8 * 1024 * 1024;
  const std::string bucket = freshBucket();
  const std::string content = patternBytes(3 * kRange + 100, 6);
  emulator().putObject(bucket, "big.bin", content);
  dir_.write("big.bin", "old");
  // Every send of the second GET (the rest after the first range) fails, so
  // the first run ends with one range kept.
  auto fault = makeFault(emulator::FaultKind::ErrorStatus, "GET", "^/big\\.bin$");
  fault.skip = 1;
  fault.count = 3;
  emulator().addFault(fault);

  const Finished first = vok({"get", "--ranges", "1", bucket + "/big.bin", file("big.bin")});
  EXPECT_EQ(first.status, 1) << first.err;
  ASSERT_EQ(lines(first.err).size(), 1U) << first.err;
  EXPECT_NE(first.err.find("(HTTP 500)"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("run the same command again to resume"), std::string::npos) << first.err;
  EXPECT_EQ(readFile(file("big.bin")), "old");
  // A request is journaled once its reply is out, maybe after vok left.
  ASSERT_TRUE(emulator().waitForJournal(4, kProcessWait));

  emulator().clearFaults();
  emulator().clearJournal();
  const Finished second = vok({"get", "--ranges", "1", bucket + "/big.bin", file("big.bin")});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("resumed after 8.0 MiB"), std::string::npos) << second.err;
  EXPECT_TRUE(readFile(file("big.bin")) == content);
  ASSERT_TRUE(emulator().waitForJournal(1, kProcessWait));
  std::vector<std::string> asked;
  for (const auto& e : emulator().journal()) {
    asked.push_back(e.header("Range"));
    EXPECT_EQ(e.header("If-Match"), emulator().object(bucket, "big.bin")->etag);
  }
  // The missing ranges in one request.
  EXPECT_EQ(asked, (std::vector<std::string>{"bytes=8388608-25165923"}));
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "big.bin" || name == "state" || name.rfind("process-", 0) == 0)
        << "left behind: " << name;
  }

  // --no-resumable keeps nothing: one GET of the whole object.
  emulator().clearJournal();
  const Finished plain =
      vok({"get", "--no-resumable", "--ranges", "1", bucket + "/big.bin", file("plain.bin")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(readFile(file("plain.bin")) == content);
  ASSERT_TRUE(emulator().waitForJournal(1, kProcessWait));
  ASSERT_EQ(emulator().journal().size(), 1U);
  EXPECT_FALSE(emulator().journal()[0].hasHeader("Range"));
}

TEST_F(VokAgainstEmulator, AFailedTransferSaysToRunItAgainOnlyWhenThatCanResumeIt) {
  const std::string content = patternBytes(9 * 1024 * 1024 + 100, 7);
  dir_.write("big.bin", content);
  const std::string again = "run the same command again";
  const std::string check = std::string("check the credentials: access key id ") + kAccessKeyId;
  struct Case {
    const char* name;
    bool download;
    const char* method;
    const char* target;  // of the requests that fail, from the `skip`th on
    int skip;
    int status;
    const char* code;
    std::vector<std::string> said;
    std::vector<std::string> unsaid;
  };
  const std::vector<Case> cases = {
      {"upload: the initiate refused as unsigned",
       false,
       "POST",
       "[?&]uploads",
       0,
       403,
       "SignatureDoesNotMatch",
       {check},
       {again, "kept"}},
      {"upload: the first part refused as unsigned",
       false,
       "PUT",
       "[?&]partNumber=1(&|$)",
       0,
       403,
       "SignatureDoesNotMatch",
       {check},
       {again, "kept"}},
      {"upload: part 5 denied",
       false,
       "PUT",
       "[?&]partNumber=5(&|$)",
       0,
       403,
       "AccessDenied",
       {check, "the parts sent are kept: with the credentials set right, the same command resumes"},
       {again}},
      {"upload: part 5 refused for its number",
       false,
       "PUT",
       "[?&]partNumber=5(&|$)",
       0,
       400,
       "InvalidArgument",
       {},
       {again, "kept", "check"}},
      {"upload: the service unwell before any part",
       false,
       "POST",
       "[?&]uploads",
       0,
       503,
       "ServiceUnavailable",
       {},
       {again, "kept"}},
      {"upload: the service unwell at part 5",
       false,
       "PUT",
       "[?&]partNumber=5(&|$)",
       0,
       500,
       "InternalError",
       {"the parts sent are kept: run the same command again to resume"},
       {"check"}},
      {"download: the first GET denied",
       true,
       "GET",
       "^/big\\.bin$",
       0,
       403,
       "AccessDenied",
       {check},
       {again, "kept"}},
      {"download: the GET after the first range denied",
       true,
       "GET",
       "^/big\\.bin$",
       1,
       403,
       "AccessDenied",
       {check,
        "the ranges fetched are kept: with the credentials set right, the same command "
        "resumes"},
       {again}},
      {"download: the GET after the first range refused",
       true,
       "GET",
       "^/big\\.bin$",
       1,
       400,
       "InvalidRequest",
       {},
       {again, "kept", "check"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetEmulator();
    const std::string bucket = freshBucket();
    // A key of its own: the kept records of one case are no other's.
    const std::string key = "big-" + std::to_string(++round) + ".bin";
    if (c.download) emulator().putObject(bucket, "big.bin", content);
    auto fault = makeFault(emulator::FaultKind::ErrorStatus, c.method, c.target);
    fault.skip = c.skip;
    fault.count = 10;
    fault.status = c.status;
    fault.errorCode = c.code;
    emulator().addFault(fault);
    const Finished f = c.download ? vok({"get", "--ranges", "1", bucket + "/big.bin", file(key)})
                                  : vok({"--parts-in-flight", "1", "--part-size", "256KiB", "put",
                                         file("big.bin"), bucket + "/" + key});
    EXPECT_EQ(f.status, 1) << f.err;
    ASSERT_EQ(lines(f.err).size(), 1U) << f.err;
    EXPECT_NE(f.err.find(std::string(c.code) + ": "), std::string::npos) << f.err;
    for (const auto& text : c.said) EXPECT_NE(f.err.find(text), std::string::npos) << f.err;
    for (const auto& text : c.unsaid) EXPECT_EQ(f.err.find(text), std::string::npos) << f.err;
  }
}

TEST_F(VokAgainstEmulator, CtrlCDuringAResumablePutExitsAtOnceAndTheSameCommandResumes) {
  const std::string bucket = freshBucket();
  const std::string content = patternBytes(8 * 1024 * 1024, 2);
  const int parts = static_cast<int>(content.size() / kPart);
  dir_.write("big.bin", content);
  // Part 6 gets no answer, as from a service that hangs; one part at a time,
  // so that the parts before it were accepted.
  auto stall = makeFault(emulator::FaultKind::Stall, "PUT", "[?&]partNumber=6(&|$)");
  stall.delay = std::chrono::seconds(60);
  emulator().addFault(stall);

  Process put(args({"--parts-in-flight", "1", "--part-size", "256KiB", "put", file("big.bin"),
                    bucket + "/big.bin"}),
              env(), dir_.path());
  ASSERT_TRUE(waitForAcceptedPart("big.bin", 5));
  put.signal(SIGINT);
  ASSERT_EQ(put.wait(), 130) << put.err();
  EXPECT_NE(put.err().find("run the same command again"), std::string::npos) << put.err();
  // The interrupted run's last request may be recorded late, after the
  // journal is cleared: leave out its connections.
  std::set<std::uint64_t> firstRun;
  for (const auto& entry : emulator().journal()) firstRun.insert(entry.connectionId);

  emulator().clearFaults();
  emulator().clearJournal();
  const Finished again = vok({"--parts-in-flight", "1", "--part-size", "256KiB", "put",
                              file("big.bin"), bucket + "/big.bin"});
  ASSERT_EQ(again.status, 0) << again.err;
  ASSERT_TRUE(waitForCompletion("big.bin"));
  // A part's record is written just after the service accepted it, so an
  // interrupt at that moment costs that one part again; never more.
  std::vector<emulator::JournalEntry> secondRun;
  for (const auto& entry : emulator().journal()) {
    if (!firstRun.count(entry.connectionId)) secondRun.push_back(entry);
  }
  const auto resent = acceptedParts(secondRun, "big.bin");
  ASSERT_FALSE(resent.empty());
  EXPECT_TRUE(resent.front() == 5 || resent.front() == 6) << resent.front();
  EXPECT_EQ(resent, numbers(resent.front(), parts));
  const auto stored = emulator().object(bucket, "big.bin");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->data == content);
}

TEST_F(VokAgainstEmulator, ProgressOnATerminalEndsAtOneHundredPercent) {
  const std::string bucket = freshBucket();
  const std::string content = patternBytes(9 * 1024 * 1024, 3);
  dir_.write("big.bin", content);
  // A queued upload and the resumable one, then the download.
  const std::vector<std::vector<std::string>> commands = {
      {"put", "--no-resumable", file("big.bin"), bucket + "/plain.bin"},
      {"put", file("big.bin"), bucket + "/big.bin"},
      {"get", bucket + "/big.bin", file("back.bin")},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    const Finished f = vokOnTerminal(command);
    ASSERT_EQ(f.status, 0) << f.out;
    // Frames are redrawn in place; the last one stays on screen.
    EXPECT_NE(f.out.find('\r'), std::string::npos) << f.out;
    std::string last = f.out.substr(0, f.out.find_last_not_of("\r\n") + 1);
    last = last.substr(last.find_last_of('\r') + 1);
    EXPECT_NE(last.find("100%"), std::string::npos) << last;
    EXPECT_NE(last.find("9.0 MiB / 9.0 MiB"), std::string::npos) << last;
    EXPECT_NE(last.find("ETA 0:00"), std::string::npos) << last;
  }
  EXPECT_TRUE(readFile(file("back.bin")) == content);

  // Not on a terminal: no frames, one line.
  const Finished quiet = vok({"get", bucket + "/big.bin", file("again.bin")});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find('\r'), std::string::npos);
  EXPECT_EQ(lines(quiet.err).size(), 1U) << quiet.err;
}

TEST_F(VokAgainstEmulator, CtrlCOnATerminalCancelsADownloadAndWritesNothing) {
  const std::string bucket = freshBucket();
  emulator().putObject(bucket, "big.bin", patternBytes(8 * 1024 * 1024, 4));
  // The reply stops after 1 MiB of 8 and hangs there: the frame shows 12%.
  auto stall = makeFault(emulator::FaultKind::StallAfterBytes, "GET", "^/big\\.bin$");
  stall.afterBytes = 1024 * 1024;
  stall.delay = std::chrono::seconds(60);
  emulator().addFault(stall);

  const Finished f =
      vokOnTerminal({"get", "--ranges", "1", bucket + "/big.bin", file("big.bin")}, " 12%");
  EXPECT_EQ(f.status, 130) << f.out;
  EXPECT_NE(f.out.find("interrupted; nothing was written"), std::string::npos) << f.out;
  EXPECT_FALSE(fs::exists(file("big.bin")));
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    // "state" holds the progress store a download to a file uses.
    EXPECT_TRUE(name == "state" || name.rfind("process-", 0) == 0) << "left behind: " << name;
  }
}

// What a terminal would act on: C0 controls other than the line feed, DEL,
// the C1 controls in UTF-8, and bytes that are no UTF-8 at all.
bool holdsRawControls(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
    if (c >= 0xF5 || c == 0xC0 || c == 0xC1) return true;
    if (c >= 0x80 && c < 0xC0) {
      // A continuation byte must follow a lead byte.
      std::size_t back = i;
      while (back > 0 && (static_cast<unsigned char>(text[back - 1]) & 0xC0) == 0x80) --back;
      if (back == 0 || static_cast<unsigned char>(text[back - 1]) < 0xC0) return true;
    }
    if (c >= 0xC2 && c < 0xF5) {
      const std::size_t length = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
          return true;
        }
      }
    }
  }
  return false;
}

TEST_F(VokAgainstEmulator, HostileBytesFromTheServiceAreShownEscapedAndJsonStaysValid) {
  const std::string bucket = freshBucket();
  emulator().putObject(bucket, "k", "x");
  const std::string retitle = "\x1b]0;owned\x07\x1b[2J";
  emulator::Fault head = makeFault(emulator::FaultKind::Scripted, "HEAD", "^/k$");
  head.count = 2;
  head.scripted.headers = {{"x-vok-meta-evil", retitle},
                           {"x-vok-meta-city", "Z\xfcrich"},
                           {"x-vok-meta-csi",
                            "\xc2\x9b"
                            "2J"},
                           {"X-Odd\xff", "v"}};
  emulator().addFault(head);

  const Finished table = vok({"stat", bucket + "/k"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_FALSE(holdsRawControls(table.out)) << table.out;
  EXPECT_NE(table.out.find("\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Z\\xfcrich"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\\u009b2J"), std::string::npos) << table.out;

  const Finished json = vok({"stat", "--json", bucket + "/k"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_FALSE(holdsRawControls(json.out)) << json.out;
  nlohmann::json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(json.out)) << json.out;
  // Control characters survive as JSON escapes; a byte that is no UTF-8
  // becomes U+FFFD.
  EXPECT_EQ(parsed.at("meta").at("evil"), retitle);
  EXPECT_EQ(parsed.at("meta").at("city"), "Z\xef\xbf\xbdrich");
  EXPECT_EQ(parsed.at("meta").at("csi"),
            "\xc2\x9b"
            "2J");

  // An error document's text reaches the error line escaped too.
  emulator::Fault refusal = makeFault(emulator::FaultKind::Scripted, "GET", "^/k$");
  refusal.scripted.status = 403;
  refusal.scripted.headers = {{"Content-Type", "application/xml"}};
  refusal.scripted.body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
      "<Message>No \xc2\x9b"
      "2J entry</Message></Error>";
  emulator().addFault(refusal);
  const Finished get = vok({"get", bucket + "/k", "-"});
  EXPECT_EQ(get.status, 1);
  EXPECT_FALSE(holdsRawControls(get.err)) << get.err;
  EXPECT_NE(get.err.find("AccessDenied: No \\u009b2J entry (HTTP 403)"), std::string::npos)
      << get.err;
}

TEST_F(VokAgainstEmulator, StandardInputFolderTargetsRangeFormsAndMediaTypes) {
  const std::string bucket = freshBucket();
  const std::string small = "from a pipe\n";
  const std::string large = patternBytes(kPart * 3 + 17, 6);
  dir_.write("small.txt", small);
  dir_.write("large.bin", large);
  dir_.write("notes.md", "# notes\n");

  // Standard input within one part: one request.
  const Finished one = vokRedirected({"put", "-", bucket + "/piped.txt"}, file("small.txt"));
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_TRUE(emulator().object(bucket, "piped.txt"));
  EXPECT_EQ(emulator().object(bucket, "piped.txt")->data, small);
  // Longer than a part: a multipart upload, and no progress kept for it.
  emulator().clearJournal();
  const Finished many = vokRedirected({"--part-size", "256KiB", "put", "-", bucket + "/piped.bin"},
                                      file("large.bin"));
  ASSERT_EQ(many.status, 0) << many.err;
  ASSERT_TRUE(waitForCompletion("piped.bin"));
  // Several parts in flight (the program's default) are accepted in any order.
  auto piped = acceptedParts(emulator().journal(), "piped.bin");
  std::sort(piped.begin(), piped.end());
  EXPECT_EQ(piped, numbers(1, 4));
  ASSERT_TRUE(emulator().object(bucket, "piped.bin"));
  EXPECT_TRUE(emulator().object(bucket, "piped.bin")->data == large);
  EXPECT_NE(many.err.find("multipart upload"), std::string::npos) << many.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "state" / "vok")) << "a progress store was kept";

  // BUCKET/ and BUCKET/PREFIX/ take the file's name; the type comes from
  // the system's media types.
  ASSERT_EQ(vok({"put", file("notes.md"), bucket + "/"}).status, 0);
  ASSERT_EQ(vok({"put", file("notes.md"), bucket + "/docs/"}).status, 0);
  for (const char* key : {"notes.md", "docs/notes.md"}) {
    SCOPED_TRACE(key);
    const auto stored = emulator().object(bucket, key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->contentType, "text/markdown");
  }

  const std::vector<std::pair<std::string, std::string>> ranges = {
      {"2-4", small.substr(2, 3)}, {"5-", small.substr(5)}, {"-3", small.substr(small.size() - 3)}};
  for (const auto& [range, expected] : ranges) {
    SCOPED_TRACE(range);
    const Finished f = vok({"get", bucket + "/piped.txt", "-", "--range=" + range});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, expected);
  }

  // One request per download: the size for the progress comes from the
  // GET's own reply head. Standard output gets the body as it arrives.
  emulator().clearJournal();
  const Finished whole = vok({"get", bucket + "/piped.bin", "-"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_TRUE(whole.out == large);
  ASSERT_EQ(vok({"get", bucket + "/piped.bin", file("piped.bin")}).status, 0);
  EXPECT_TRUE(readFile(file("piped.bin")) == large);
  // A request is journalled once its reply is out, maybe just after the
  // client has left.
  std::vector<std::string> methods;
  for (const auto deadline = std::chrono::steady_clock::now() + kProcessWait;;) {
    methods.clear();
    for (const auto& entry : emulator().journal()) {
      if (entry.target == "/piped.bin") methods.push_back(entry.method);
    }
    if (methods.size() >= 2 || std::chrono::steady_clock::now() > deadline) break;
    emulator().waitForJournal(emulator().journal().size() + 1, std::chrono::milliseconds(200));
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"GET", "GET"}));

  // A write to standard output that fails says why.
  const Finished full =
      vokRedirected({"get", bucket + "/piped.txt", "-"}, "/dev/null", "/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("cannot write to standard output: No space left on device"),
            std::string::npos)
      << full.err;
}

TEST_F(VokAgainstEmulator, RecursivePutSendsEachFileOnceAndSkipsWhatIsThere) {
  const std::string bucket = freshBucket();
  const std::string big = patternBytes(9 * 1024 * 1024, 8);
  fs::create_directories(dir_.path() / "tree" / "sub" / "deep");
  dir_.write("tree/a.txt", "alpha\n");
  dir_.write("tree/sub/b.bin", big);
  dir_.write("tree/sub/deep/c.json", "{}\n");
  const auto changes = [&] {
    std::size_t n = 0;
    for (const auto& e : emulator().journal()) n += e.method == "PUT" || e.method == "POST";
    return n;
  };

  const Finished first = vok({"put", "-r", file("tree"), bucket + "/backup"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(lines(first.err).size(), 1U) << first.err;
  EXPECT_NE(first.err.find("3 files: 3 sent"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("0 unchanged, 0 failed"), std::string::npos) << first.err;
  ASSERT_TRUE(waitForCompletion("backup/sub/b.bin"));
  EXPECT_EQ(emulator().object(bucket, "backup/a.txt")->data, "alpha\n");
  EXPECT_EQ(emulator().object(bucket, "backup/sub/deep/c.json")->contentType, "application/json");
  const auto stored = emulator().object(bucket, "backup/sub/b.bin");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->data == big);
  // Sent in parts, so the object keeps the file's MD5 beside its ETag.
  EXPECT_EQ(stored->meta.count("x-vok-meta-md5"), 1U);

  // Nothing changed: nothing sent.
  emulator().clearJournal();
  const Finished again = vok({"put", "-r", file("tree"), bucket + "/backup/"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("3 files: 0 sent (0 B), 3 unchanged, 0 failed"), std::string::npos)
      << again.err;
  EXPECT_EQ(changes(), 0U);

  // One file changed, one that the service refuses: the rest goes, and the
  // exit status says that not all did.
  dir_.write("tree/a.txt", "alpha, changed\n");
  dir_.write("tree/sub/deep/c.json", "[]\n");
  auto refuse = makeFault(emulator::FaultKind::ErrorStatus, "PUT", "^/backup/sub/deep/c\\.json$");
  refuse.count = 3;
  emulator().addFault(refuse);
  const Finished partly = vok({"put", "-r", "--jobs", "2", file("tree"), bucket + "/backup"});
  EXPECT_EQ(partly.status, 1) << partly.err;
  ASSERT_EQ(lines(partly.err).size(), 2U) << partly.err;
  EXPECT_NE(partly.err.find("c.json: InternalError"), std::string::npos) << partly.err;
  EXPECT_NE(partly.err.find("3 files: 1 sent (15 B), 1 unchanged, 1 failed"), std::string::npos)
      << partly.err;
  EXPECT_EQ(emulator().object(bucket, "backup/a.txt")->data, "alpha, changed\n");
  EXPECT_EQ(emulator().object(bucket, "backup/sub/deep/c.json")->data, "{}\n");

  emulator().clearFaults();
  emulator().clearJournal();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"put", "-r", file("tree/a.txt"), bucket + "/x"},
           {"put", "-r", "--jobs", "0", file("tree"), bucket + "/x"},
           {"put", file("tree"), bucket + "/x"}}) {
    const Finished f = vok(args);
    EXPECT_EQ(f.status, 2) << f.err;
  }
  EXPECT_EQ(changes(), 0U);
}

TEST_F(VokAgainstEmulator, ListingUploadsAndRecursiveGet) {
  const std::string bucket = freshBucket();
  emulator().putObject(bucket, "docs/a.txt", "aaa");
  emulator().putObject(bucket, "docs/sub/b.txt", "bb");
  emulator().putObject(bucket, "docs/odd\x1b[2J.txt", "odd");
  emulator().putObject(bucket, "docs/../escape.txt", "out");
  emulator().putObject(bucket, "top.txt", "t");

  const Finished top = vok({"ls", bucket});
  ASSERT_EQ(top.status, 0) << top.err;
  EXPECT_EQ(top.out, "docs/\ntop.txt\n");
  const Finished longForm = vok({"ls", "-l", bucket + "/docs/"});
  ASSERT_EQ(longForm.status, 0) << longForm.err;
  EXPECT_FALSE(holdsRawControls(longForm.out)) << longForm.out;
  EXPECT_TRUE(std::regex_search(longForm.out, std::regex("PRE +docs/sub/\n"))) << longForm.out;
  EXPECT_TRUE(std::regex_search(
      longForm.out,
      std::regex("\n +3  [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}  [0-9a-f]{32}  docs/a\\.txt\n")))
      << longForm.out;
  EXPECT_NE(longForm.out.find("docs/odd\\x1b[2J.txt"), std::string::npos) << longForm.out;
  const Finished json = vok({"ls", "-r", "--json", bucket + "/docs"});
  ASSERT_EQ(json.status, 0) << json.err;
  std::vector<std::string> keys;
  const auto parsed = nlohmann::json::parse(json.out);
  for (const auto& entry : parsed.at("objects")) keys.push_back(entry.at("key"));
  EXPECT_EQ(keys, (std::vector<std::string>{"docs/../escape.txt", "docs/a.txt",
                                            "docs/odd\x1b[2J.txt", "docs/sub/b.txt"}));

  // Every object under the prefix into the folder, but the one whose key
  // would climb out of it.
  const Finished get = vok({"get", "-r", bucket + "/docs", file("copy")});
  EXPECT_EQ(get.status, 1) << get.err;
  EXPECT_NE(get.err.find("4 objects: 3 written (8 B), 0 unchanged, 1 failed"), std::string::npos)
      << get.err;
  EXPECT_NE(get.err.find("escape.txt -> " + file("copy") + ": the key is no path inside"),
            std::string::npos)
      << get.err;
  EXPECT_EQ(readFile(file("copy/a.txt")), "aaa");
  EXPECT_EQ(readFile(file("copy/sub/b.txt")), "bb");
  EXPECT_EQ(readFile(file("copy/odd\x1b[2J.txt")), "odd");
  EXPECT_FALSE(fs::exists(file("escape.txt")));
  emulator().clearJournal();
  const Finished again = vok({"get", "-r", bucket + "/docs/", file("copy")});
  EXPECT_NE(again.err.find("4 objects: 0 written (0 B), 3 unchanged, 1 failed"), std::string::npos)
      << again.err;
  for (const auto& entry : emulator().journal()) {
    EXPECT_FALSE(entry.method == "GET" && entry.target.find("list-type") == std::string::npos)
        << entry.target;
  }
  const Finished intoFile = vok({"get", "-r", bucket + "/docs", file("copy/a.txt")});
  EXPECT_EQ(intoFile.status, 2) << intoFile.err;

  // An upload that failed half-way stays unfinished until aborted.
  const std::string content = patternBytes(3 * kPart, 9);
  dir_.write("three.bin", content);
  auto refuse = makeFault(emulator::FaultKind::ErrorStatus, "PUT", "[?&]partNumber=2(&|$)");
  refuse.count = 3;
  emulator().addFault(refuse);
  EXPECT_EQ(
      vok({"--part-size", "256KiB", "put", "--resumable", file("three.bin"), bucket + "/three.bin"})
          .status,
      1);
  emulator().clearFaults();
  const Finished listed = vok({"uploads", bucket});
  ASSERT_EQ(listed.status, 0) << listed.err;
  ASSERT_EQ(lines(listed.out).size(), 1U) << listed.out;
  EXPECT_TRUE(std::regex_search(listed.out, std::regex("  three\\.bin\n$"))) << listed.out;
  const Finished uploadsJson = vok({"uploads", "--json", bucket});
  const auto uploads = nlohmann::json::parse(uploadsJson.out);
  ASSERT_EQ(uploads.size(), 1U);
  const std::string id = uploads[0].at("uploadId");
  EXPECT_EQ(vok({"uploads", "abort", bucket + "/three.bin", "no-such-upload"}).status, 1);
  const Finished abort = vok({"uploads", "abort", bucket + "/three.bin", id});
  EXPECT_EQ(abort.status, 0) << abort.err;
  EXPECT_EQ(vok({"uploads", bucket}).out, "");
  EXPECT_EQ(vok({"uploads", "abort", bucket + "/three.bin"}).status, 1);

  // Part size and parts in flight reach the upload.
  emulator().clearJournal();
  const Finished wide = vok({"--part-size", "512KiB", "--parts-in-flight", "3", "put",
                             "--resumable", file("three.bin"), bucket + "/wide.bin"});
  ASSERT_EQ(wide.status, 0) << wide.err;
  ASSERT_TRUE(waitForCompletion("wide.bin"));
  auto parts = acceptedParts(emulator().journal(), "wide.bin");
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, numbers(1, 2));
  EXPECT_TRUE(emulator().object(bucket, "wide.bin")->data == content);
}

TEST_F(VokAgainstEmulator, AnInterruptedGetIsCancelledSoBytesArrivingAfterItWriteNothing) {
  const std::string bucket = freshBucket();
  const std::string content = patternBytes(4 * 1024 * 1024, 10);
  emulator().putObject(bucket, "held.bin", content);
  // All but the last bytes, then the rest only once the test lets it go:
  // after the interrupt, so only a download that was never cancelled
  // could still finish and write the target.
  auto hold = makeFault(emulator::FaultKind::HoldAfterBytes, "GET", "^/held\\.bin$");
  hold.afterBytes = content.size() - 100;
  emulator().addFault(hold);

  Process get(args({"get", bucket + "/held.bin", file("held.bin")}), env(), dir_.path());
  ASSERT_TRUE(emulator().waitForHeldReplies(1, kProcessWait));
  get.signal(SIGINT);
  ASSERT_TRUE(get.waitForErr("interrupted; nothing was written")) << get.err();
  emulator().releaseHeldReplies();
  EXPECT_EQ(get.wait(), 130) << get.err();
  EXPECT_FALSE(fs::exists(file("held.bin")));
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    // "state" holds the progress store a download to a file uses.
    EXPECT_TRUE(name == "state" || name.rfind("process-", 0) == 0) << "left behind: " << name;
  }
}

TEST_F(VokAgainstEmulator, CtrlCDuringALargeGetKeepsItsRangesForTheSameCommand) {
  constexpr std::size_t kRange = 8 * 1024 * 1024;
  const std::string bucket = freshBucket();
  const std::string content = patternBytes(3 * kRange + 100, 11);
  emulator().putObject(bucket, "large.bin", content);
  // The first range comes; the GET of the rest is held on the wire.
  auto hold = makeFault(emulator::FaultKind::HoldAfterBytes, "GET", "^/large\\.bin$");
  hold.skip = 1;
  hold.afterBytes = 1000;
  emulator().addFault(hold);

  Process get(args({"get", "--ranges", "1", bucket + "/large.bin", file("large.bin")}), env(),
              dir_.path());
  ASSERT_TRUE(emulator().waitForHeldReplies(1, kProcessWait));
  get.signal(SIGINT);
  ASSERT_TRUE(get.waitForErr("interrupted; run the same command again to resume the download"))
      << get.err();
  emulator().clearFaults();
  emulator().releaseHeldReplies();
  EXPECT_EQ(get.wait(), 130) << get.err();
  EXPECT_FALSE(fs::exists(file("large.bin")));
  EXPECT_TRUE(fs::exists(file(".large.bin.vokpart")));

  const Finished again = vok({"get", "--ranges", "1", bucket + "/large.bin", file("large.bin")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("resumed after 8.0 MiB"), std::string::npos) << again.err;
  EXPECT_TRUE(readFile(file("large.bin")) == content);
  EXPECT_FALSE(fs::exists(file(".large.bin.vokpart")));
}

TEST_F(VokAgainstEmulator, CtrlCDuringAQueuedPutCancelsIt) {
  const std::string bucket = freshBucket();
  dir_.write("small.bin", patternBytes(3 * 1024 * 1024, 5));
  auto stall = makeFault(emulator::FaultKind::Stall, "PUT", "^/small\\.bin$");
  stall.delay = std::chrono::seconds(60);
  emulator().addFault(stall);
  // The bar is drawn only while the upload has been handed to the queue.
  const Finished f = vokOnTerminal({"put", file("small.bin"), bucket + "/small.bin"}, "  [");
  EXPECT_EQ(f.status, 130) << f.out;
  EXPECT_NE(f.out.find("the upload was cancelled"), std::string::npos) << f.out;
  EXPECT_FALSE(emulator().object(bucket, "small.bin"));
}

}  // namespace
}  // namespace vok::test
