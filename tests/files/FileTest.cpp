// The file object: downloads written atomically, uploads read from a file,
// and the failure reports of both forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "FileTestSupport.h"

using vok::emulator::FaultKind;
using namespace vok::test;

namespace {

// These tests run downloads and uploads of a file object against the shared emulator, in a
// blocking form that fills an error reference and a queued form that reports to callbacks. gtest
// builds a new fixture for each test, and SetUp resets the emulator before it stores the
// 100000-byte object the downloads read. handle() makes a file object per call, so a range or path
// set on one does not reach the next. Queued results are read after Outcome::wait(); the
// missing-file upload needs no wait, as its callbacks run before the call returns.
class File : public ::testing::Test {
 protected:
  void SetUp() override {
    resetEmulator();
    emulator().putObject("files", "stored", patterned(100000));
  }
  std::shared_ptr<VOKFile> handle(const std::string& key) {
    return VOKFile::initWithBucket(bucket, key);
  }

  TempDir dir;
  std::shared_ptr<VOKBucket> bucket = fileBucket("files");
};

TEST_F(File, DownloadsWriteTheObjectOrTheRangeIntoTheTarget) {
  const std::string target = (dir.path() / "out.bin").string();
  VOKErrorPtr error;
  handle("stored")->downloadTo(target, error);
  ASSERT_FALSE(error) << error->description();
  EXPECT_EQ(slurp(target), patterned(100000));

  // The second download writes over the 100000-byte target of the first. Both ends of the range
  // count: 10 to 19 is 10 bytes, hence substr(10, 10), and a tail left from the longer file would
  // break the comparison.
  auto ranged = handle("stored");
  ranged->setRangeFrom(10, 19);
  Outcome outcome;
  ranged->downloadTo(target, outcome.done(), outcome.onProgress());
  ASSERT_TRUE(outcome.wait());
  EXPECT_TRUE(outcome.success);
  EXPECT_NE(outcome.outcomeThread, std::this_thread::get_id());
  EXPECT_EQ(slurp(target), patterned(100000).substr(10, 10));
  EXPECT_EQ(outcome.progress.back(), 1.0f);
  // The listing shows that neither download left a temporary file beside the target.
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST_F(File, AFailedDownloadLeavesAnExistingTargetAndNoTemporaryFile) {
  const std::string target = dir.write("keep.txt", "old content");
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* key;
  };
  // The first case has no object to send; the second cuts the body at 5000 of 100000 bytes, when
  // part of the content has already arrived.
  const Case cases[] = {
      {"missing object", [] {}, "no-such-key"},
      {"reset mid-body",
       [] {
         auto fault = makeFault(FaultKind::ResetAfterBytes, "GET");
         fault.afterBytes = 5000;
         // Three hits, so that repeated requests of one download fail as well.
         fault.count = 3;
         emulator().addFault(fault);
       },
       "stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetEmulator();
    emulator().putObject("files", "stored", patterned(100000));
    c.fault();
    VOKErrorPtr error;
    handle(c.key)->downloadTo(target, error);
    EXPECT_TRUE(error);

    // Armed again, because the blocking download may have used up the fault's count and the queued
    // one would then succeed.
    c.fault();
    Outcome outcome;
    handle(c.key)->downloadTo(target, outcome.done(), outcome.onProgress());
    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.error);
    // Checked after both forms have failed, so the old file has to survive the two of them.
    EXPECT_EQ(slurp(target), "old content");
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"keep.txt"});
  }
}

TEST_F(File, ADownloadIntoAMissingFolderReportsTheWriteError) {
  const std::string target = (dir.path() / "no-such-folder" / "out.bin").string();
  VOKErrorPtr error;
  handle("stored")->downloadTo(target, error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), VOK_FILE_ERROR_DOMAIN);
  EXPECT_EQ(error->code(), ENOENT);

  Outcome outcome;
  handle("stored")->downloadTo(target, outcome.done(), nullptr);
  ASSERT_TRUE(outcome.wait());
  EXPECT_FALSE(outcome.success);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain(), VOK_FILE_ERROR_DOMAIN);
}

TEST_F(File, UploadsSendTheFileWithItsTypeAndMetadata) {
  const std::string path = dir.write("up.txt", "file body");
  auto blocking = handle("up-blocking");
  blocking->setPath(path, "text/plain");
  blocking->setMetaKey("x-vok-meta-origin", "disk");
  VOKErrorPtr error;
  blocking->upload(error);
  ASSERT_FALSE(error) << error->description();
  auto stored = emulator().object("files", "up-blocking");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, "file body");
  EXPECT_EQ(stored->contentType, "text/plain");
  EXPECT_EQ(stored->meta.at("x-vok-meta-origin"), "disk");

  auto queued = handle("up-queued");
  queued->setPath(path, "text/plain");
  Outcome outcome;
  queued->uploadWithUploadCallback(outcome.done(), outcome.onProgress());
  ASSERT_TRUE(outcome.wait());
  EXPECT_TRUE(outcome.success);
  EXPECT_NE(outcome.outcomeThread, std::this_thread::get_id());
  EXPECT_EQ(emulator().object("files", "up-queued")->data, "file body");
}

TEST_F(File, UploadingAMissingFileSendsNothingAndReportsOnTheCallingThread) {
  const std::string path = (dir.path() / "absent.txt").string();
  auto file = handle("absent");
  file->setPath(path, "text/plain");
  VOKErrorPtr error;
  file->upload(error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), VOK_FILE_ERROR_DOMAIN);
  EXPECT_EQ(error->code(), ENOENT);

  // The callbacks append to plain locals without a lock or a wait, which works because a file that
  // cannot be opened is reported on this thread before the call returns.
  std::vector<std::string> order;
  const auto caller = std::this_thread::get_id();
  bool onCaller = true;
  file->uploadWithUploadCallback(
      [&](bool ok, VOKErrorPtr e) {
        order.push_back(ok ? "done(true)" : "done(false)");
        // The &= keeps the flag false once one callback has run on another thread, whatever later
        // ones do.
        onCaller &= std::this_thread::get_id() == caller;
        EXPECT_TRUE(e);
      },
      [&](float f) {
        order.push_back("progress " + std::to_string(f));
        onCaller &= std::this_thread::get_id() == caller;
      });
  // Both before the call returned.
  EXPECT_EQ(order, (std::vector<std::string>{"done(false)", "progress 0.000000"}));
  EXPECT_TRUE(onCaller);
  // Absent callbacks are no-ops.
  file->uploadWithUploadCallback(nullptr, nullptr);
  // Covers the blocking call and both callback calls above: the missing file is noticed before a
  // request goes out.
  EXPECT_TRUE(emulator().journal().empty());
}

}  // namespace
