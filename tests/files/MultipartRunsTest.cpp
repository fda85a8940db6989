// One upload object run again, and uploads that must not run at once: the
// same object while it runs, the same file to the same key from another
// object or another process.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

#include "FileTestSupport.h"

extern char** environ;

using vok::emulator::FaultKind;
using namespace vok::test;

namespace {

constexpr std::size_t kBlock = 262144;

class MultipartRuns : public ::testing::Test {
 protected:
  void SetUp() override { resetEmulator(); }

  std::shared_ptr<VOKMultipart> uploadOf(const std::string& key) {
    auto file = VOKFile::initWithBucket(bucket, key);
    file->setPath(path, "application/octet-stream");
    return VOKMultipart::initWith(file);
  }

  TempDir dir;
  std::shared_ptr<VOKBucket> bucket = fileBucket("runs");
  std::string path = dir.write("file.bin", patterned(3 * kBlock, 5));
};

TEST_F(MultipartRuns, ASecondRunOfOneObjectAfterFailureAndSuccessRunsAndReports) {
  auto upload = uploadOf("again");
  auto fault = makeFault(FaultKind::ErrorStatus, "PUT", "partNumber=2&");
  fault.count = 3;
  emulator().addFault(fault);

  Outcome failed;
  upload->uploadWithPath(path, failed.onProgress(), failed.done());
  ASSERT_TRUE(failed.wait());
  EXPECT_FALSE(failed.success);

  Outcome resumed;
  upload->uploadWithPath(path, resumed.onProgress(), resumed.done());
  ASSERT_TRUE(resumed.wait());
  EXPECT_TRUE(resumed.success) << resumed.error->description();
  EXPECT_EQ(resumed.progress, (std::vector<float>{2.0f / 3, 1.0f}));

  Outcome third;
  upload->uploadWithPath(path, third.onProgress(), third.done());
  ASSERT_TRUE(third.wait());
  EXPECT_TRUE(third.success);
  EXPECT_EQ(third.outcomes, 1);
  EXPECT_EQ(third.progress.size(), 3u) << "a fresh upload after success";
  EXPECT_EQ(emulator().object("runs", "again")->data, patterned(3 * kBlock, 5));
}

TEST_F(MultipartRuns, UploadsThatWouldShareRecordsAreRefusedAtOnce) {
  // The first upload is held in its first progress callback while the
  // others start: the same object, and another object for the same file
  // and key.
  auto upload = uploadOf("exclusive");
  Signal inside, release;
  Outcome sameObject, sameFile, first;
  bool tried = false;
  upload->uploadWithPath(
      path,
      [&](float) {
        if (tried) return;
        tried = true;
        // On the worker, while the upload runs: refused on this thread.
        upload->uploadWithPath(path, sameObject.onProgress(), sameObject.done());
        inside.set();
        release.waitFor(1);
      },
      first.done());
  ASSERT_TRUE(inside.waitFor(1));
  ASSERT_TRUE(sameObject.wait());
  auto other = uploadOf("exclusive");
  other->uploadWithPath(path, sameFile.onProgress(), sameFile.done());
  ASSERT_TRUE(sameFile.wait());
  release.set();
  ASSERT_TRUE(first.wait());
  EXPECT_TRUE(first.success);

  for (Outcome* refused : {&sameObject, &sameFile}) {
    EXPECT_EQ(refused->outcomes, 1);
    EXPECT_FALSE(refused->success);
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(refused->error->domain(), VOK_CLIENT_ERROR_DOMAIN);
    EXPECT_EQ(refused->error->code(), VOK_CLIENT_ERROR_BUSY);
    EXPECT_TRUE(refused->progress.empty());
  }
  EXPECT_NE(sameFile.error->details()
                .at(ERROR_MESSAGE)
                .find("another upload of this file is in progress"),
            std::string::npos);
  // Only the first one's requests went out: one initiate.
  ASSERT_TRUE(emulator().waitForJournal(5, kWait));
  int initiates = 0;
  for (const auto& e : emulator().journal()) initiates += e.target == "/exclusive?uploads";
  EXPECT_EQ(initiates, 1);
  EXPECT_EQ(emulator().object("runs", "exclusive")->data, patterned(3 * kBlock, 5));
}

// Each upload is held in its first progress call until the other has
// reached its own: neither may take the other's lock or records.
TEST_F(MultipartRuns, UploadsWhoseKeysShareAPrefixRunAtOnce) {
  struct Case {
    const char* first;
    const char* second;
  };
  const Case cases[] = {{"pre", "prefix"}, {"dir/a", "dir/a/b"}, {"k1", "k"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " and " + c.second);
    resetEmulator();
    Signal bothInside;
    Outcome first, second;
    const auto start = [&](const char* key, Outcome& outcome) {
      auto held = std::make_shared<bool>(false);
      uploadOf(key)->uploadWithPath(
          path,
          [&bothInside, held](float) {
            if (std::exchange(*held, true)) return;
            bothInside.set();
            bothInside.waitFor(2);
          },
          outcome.done());
    };
    start(c.first, first);
    start(c.second, second);
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(bothInside.count(), 2);
    for (Outcome* o : {&first, &second}) {
      EXPECT_TRUE(o->success) << (o->error ? o->error->description() : "");
    }
    EXPECT_EQ(emulator().object("runs", c.first)->data, patterned(3 * kBlock, 5));
    EXPECT_EQ(emulator().object("runs", c.second)->data, patterned(3 * kBlock, 5));
  }
}

TEST_F(MultipartRuns, AnotherProcessHoldsTheFileUntilItIsKilled) {
  const std::string big = dir.write("big.bin", patterned(40 * kBlock, 6));
  // The other process stops at its fifth part's progress, told by a pipe.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string fd = std::to_string(fds[1]);
  const std::string host = emulatorHostId();
  const char* argv[] = {VOK_CRASH_UPLOAD,
                        host.c_str(),
                        "runs",
                        "shared.bin",
                        big.c_str(),
                        progressStorePath().c_str(),
                        "5",
                        fd.c_str(),
                        nullptr};
  // Its parts are held back, so it is surely still running when we start.
  auto slow = makeFault(FaultKind::Delay, "PUT", "^/shared.bin\\?partNumber=([6-9]|[1-9][0-9])&");
  slow.delay = std::chrono::milliseconds(200);
  slow.count = 1000;
  emulator().addFault(slow);
  pid_t child = 0;
  ASSERT_EQ(
      posix_spawn(&child, VOK_CRASH_UPLOAD, nullptr, nullptr, const_cast<char**>(argv), environ),
      0);
  close(fds[1]);
  char byte = 0;
  ASSERT_EQ(read(fds[0], &byte, 1), 1);
  close(fds[0]);

  Outcome refused;
  resumable(bucket, "shared.bin", big, refused);
  EXPECT_FALSE(refused.success);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code(), VOK_CLIENT_ERROR_BUSY);

  // The lock dies with its holder: the next run resumes the killed one.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  emulator().clearFaults();
  Outcome resumed;
  resumable(bucket, "shared.bin", big, resumed);
  ASSERT_TRUE(resumed.success) << resumed.error->description();
  EXPECT_LT(resumed.progress.size(), 40u);
  EXPECT_EQ(emulator().object("runs", "shared.bin")->data, patterned(40 * kBlock, 6));
}

}  // namespace
