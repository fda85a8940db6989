// Transfers of files that never hold them whole: downloads into a file as the
// body arrives (the old target kept whole when the download breaks off
// half-way) or piece by piece to the application, with the reply head handed
// over first; and the single-request upload of a file read as it is sent.
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>

#include "FileTestSupport.h"

using vok::emulator::FaultKind;
using namespace vok::test;

namespace {

constexpr std::size_t kObjectSize = 1 << 20;

std::size_t getsOf(const std::string& key) {
  std::size_t gets = 0;
  for (const auto& entry : emulator().journal()) {
    if (entry.method == "GET" && entry.target.find(key) != std::string::npos) ++gets;
  }
  return gets;
}

class Streaming : public ::testing::Test {
 protected:
  void SetUp() override {
    resetEmulator();
    emulator().putObject("files", "big", patterned(kObjectSize));
  }
  std::shared_ptr<VOKFile> handle(const std::string& key = "big") {
    return VOKFile::initWithBucket(bucket, key);
  }

  TempDir dir;
  std::shared_ptr<VOKBucket> bucket = fileBucket("files");
};

// The reply is cut after half its body, so half the bytes have been written
// by then: only a file of its own, renamed at the end, keeps the old target.
TEST_F(Streaming, CutOffHalfWayItLeavesTheOldTargetWhole) {
  const std::string target = dir.write("keep.bin", "old content");
  auto cut = makeFault(FaultKind::ResetAfterBytes, "GET");
  cut.afterBytes = kObjectSize / 2;
  cut.count = 3;

  emulator().addFault(cut);
  VOKErrorPtr error;
  handle()->downloadTo(target, error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), VOK_TRANSPORT_ERROR_DOMAIN);
  EXPECT_EQ(slurp(target), "old content");
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"keep.bin"});

  emulator().clearFaults();
  cut.count = 1;
  emulator().addFault(cut);
  Outcome outcome;
  handle()->downloadTo(target, outcome.done(), outcome.onProgress());
  ASSERT_TRUE(outcome.wait());
  EXPECT_FALSE(outcome.success);
  ASSERT_TRUE(outcome.error);
  {
    std::lock_guard lock(outcome.mutex);
    ASSERT_FALSE(outcome.progress.empty());
    EXPECT_GE(outcome.progress.back(), 0.4f) << "the cut came before half the body";
  }
  EXPECT_EQ(slurp(target), "old content");
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"keep.bin"});
}

// A file that cannot grow past 256 KiB stands in for a full disk: the write
// fails mid-body, the target stays, and the blocking form does not send again
// (a full disk stays full).
TEST_F(Streaming, AWriteThatFailsMidBodyLeavesTheOldTargetAndIsNotRepeated) {
  const std::string target = dir.write("keep.bin", "old content");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit small{256 << 10, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  VOKErrorPtr error;
  handle()->downloadTo(target, error);
  Outcome outcome;
  handle()->downloadTo(target, outcome.done(), nullptr);
  const bool finished = outcome.wait();
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::sigaction(SIGXFSZ, &saved, nullptr);

  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), VOK_FILE_ERROR_DOMAIN);
  EXPECT_EQ(error->code(), EFBIG);
  ASSERT_TRUE(finished);
  EXPECT_FALSE(outcome.success);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain(), VOK_FILE_ERROR_DOMAIN);
  EXPECT_EQ(outcome.error->code(), EFBIG);
  // A request enters the journal once the emulator is done with it, which
  // may come after the client gave up on it.
  emulator().waitForJournal(2, std::chrono::seconds(10));
  EXPECT_EQ(getsOf("/big"), 2u) << "one GET per form";
  EXPECT_EQ(slurp(target), "old content");
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"keep.bin"});
}

// A blocking send repeated after a cut starts the file afresh: the target
// holds the object once, not the cut piece followed by the whole.
TEST_F(Streaming, ARepeatedSendWritesTheObjectOnce) {
  const std::string target = (dir.path() / "out.bin").string();
  auto cut = makeFault(FaultKind::ResetAfterBytes, "GET");
  cut.afterBytes = kObjectSize / 2;
  emulator().addFault(cut);
  VOKErrorPtr error;
  handle()->downloadTo(target, error);
  ASSERT_FALSE(error) << error->description();
  emulator().waitForJournal(2, std::chrono::seconds(10));
  EXPECT_EQ(getsOf("/big"), 2u);
  EXPECT_EQ(slurp(target), patterned(kObjectSize));
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST_F(Streaming, TheReplyHeadComesBeforeTheBody) {
  const std::string target = (dir.path() / "out.bin").string();
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> events;
    std::int64_t length = -2;
    std::int64_t status = 0;
  };
  auto seen = std::make_shared<Seen>();
  ReplyHeadCallback head = [seen](const VOKHTTPResponsePtr& reply) {
    std::lock_guard lock(seen->mutex);
    seen->events.push_back("head");
    seen->length = reply->expectedContentLength();
    seen->status = reply->statusCode();
  };
  ProgressCallback progress = [seen](float) {
    std::lock_guard lock(seen->mutex);
    if (seen->events.empty() || seen->events.back() != "progress") {
      seen->events.push_back("progress");
    }
  };

  VOKErrorPtr error;
  handle()->downloadTo(target, error, head);
  ASSERT_FALSE(error) << error->description();
  EXPECT_EQ(seen->events, std::vector<std::string>{"head"});
  EXPECT_EQ(seen->length, static_cast<std::int64_t>(kObjectSize));
  EXPECT_EQ(seen->status, 200);

  seen->events.clear();
  auto ranged = handle();
  ranged->setRangeFrom(100, 199);
  Outcome outcome;
  ranged->downloadTo(target, outcome.done(), progress, head);
  ASSERT_TRUE(outcome.wait());
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(seen->events, (std::vector<std::string>{"head", "progress"}));
  EXPECT_EQ(seen->length, 100);
  EXPECT_EQ(seen->status, 206);
  EXPECT_EQ(slurp(target), patterned(kObjectSize).substr(100, 100));

  // An error reply's head too, and no file.
  seen->events.clear();
  Outcome missing;
  handle("no-such-key")->downloadTo((dir.path() / "none").string(), missing.done(), nullptr, head);
  ASSERT_TRUE(missing.wait());
  EXPECT_FALSE(missing.success);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->code(), 404);
  EXPECT_EQ(seen->status, 404);
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST_F(Streaming, ABodyCallbackGetsTheBodyAsItArrivesAndCanStopIt) {
  struct Case {
    const char* label;
    const char* key;
    std::size_t stopAfter;  // 0: never
    bool success;
    std::int64_t code;
  };
  const Case cases[] = {
      {"whole object", "big", 0, true, 0},
      {"stopped by the callback", "big", 64 << 10, false, 7},
      {"error reply", "no-such-key", 0, false, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto received = std::make_shared<std::string>();
    auto calls = std::make_shared<int>(0);
    const std::size_t stopAfter = c.stopAfter;
    BodyChunkCallback body = [received, calls,
                              stopAfter](std::span<const std::uint8_t> chunk) -> VOKErrorPtr {
      ++*calls;
      received->append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      if (stopAfter > 0 && received->size() >= stopAfter) {
        return std::make_shared<VOKError>("test", 7);
      }
      return nullptr;
    };
    Outcome outcome;
    handle(c.key)->downloadWithBodyCallback(body, outcome.done(), outcome.onProgress());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.outcomes, 1);
    EXPECT_EQ(outcome.success, c.success);
    if (c.success) {
      EXPECT_EQ(*received, patterned(kObjectSize));
      EXPECT_GT(*calls, 1) << "handed over in pieces";
      continue;
    }
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), c.code);
    if (c.code == 404) {
      EXPECT_EQ(*calls, 0) << "an error document is not body";
    }
    if (c.stopAfter > 0) {
      EXPECT_LT(received->size(), kObjectSize);
    }
  }
}

// The single-request upload of a file reads it as it is sent: the object and
// its Content-Md5 are those of the whole file, in both forms, with progress
// up to the whole.
TEST_F(Streaming, AFileUploadIsReadAsItIsSentWithTheDigestOfTheWholeFile) {
  const std::string content = patterned(3 * kObjectSize + 17, 5);
  const std::string path = dir.write("up.bin", content);
  const std::string md5 = VOKTool::largeDataMD5(VOKBuffer::make(content));

  auto blocking = handle("up-blocking");
  blocking->setPath(path, "application/x-test");
  VOKErrorPtr error;
  blocking->upload(error);
  ASSERT_FALSE(error) << error->description();
  EXPECT_EQ(blocking->uploadData(), nullptr) << "the file was not held";

  auto queued = handle("up-queued");
  queued->setPath(path, "application/x-test");
  Outcome outcome;
  queued->uploadWithUploadCallback(outcome.done(), outcome.onProgress());
  ASSERT_TRUE(outcome.wait());
  ASSERT_TRUE(outcome.success) << outcome.error->description();
  {
    std::lock_guard lock(outcome.mutex);
    ASSERT_FALSE(outcome.progress.empty());
    EXPECT_EQ(outcome.progress.back(), 1.0f);
  }

  emulator().waitForJournal(2, std::chrono::seconds(10));
  for (const char* key : {"up-blocking", "up-queued"}) {
    SCOPED_TRACE(key);
    const auto stored = emulator().object("files", key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data, content);
    EXPECT_EQ(stored->contentType, "application/x-test");
    std::string sentMd5;
    for (const auto& entry : emulator().journal()) {
      if (entry.method == "PUT" && entry.target.find(key) != std::string::npos) {
        sentMd5 = entry.header("Content-Md5");
      }
    }
    EXPECT_EQ(sentMd5, md5);
  }
}

}  // namespace
