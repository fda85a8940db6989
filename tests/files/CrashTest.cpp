// An upload whose process is killed mid-way resumes in the next process:
// no part the service accepted is sent again, except at most the last one,
// whose record the killed process may not have written. A download killed
// mid-way fetches exactly the ranges without a record.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "FileTestSupport.h"
#include "files/DownloadRecord.h"
#include "files/RangedDownload.h"

extern char** environ;

using namespace vok::test;

namespace {

constexpr std::size_t kBlock = 262144;

TEST(Crash, AKilledUploadResumesWithoutResendingAcceptedParts) {
  resetEmulator();
  TempDir dir;
  const std::size_t size = 20 * 1024 * 1024;  // 80 parts
  const std::string path = dir.write("big.bin", patterned(size, 3));
  const int notifyAt = 11;  // progress of part 11: part 10 is surely recorded

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string fd = std::to_string(fds[1]);
  const std::string notify = std::to_string(notifyAt);
  const std::string host = emulatorHostId();
  const char* argv[] = {VOK_CRASH_UPLOAD, host.c_str(), "crash",
                        "big.bin",        path.c_str(), progressStorePath().c_str(),
                        notify.c_str(),   fd.c_str(),   nullptr};
  pid_t child = 0;
  ASSERT_EQ(
      posix_spawn(&child, VOK_CRASH_UPLOAD, nullptr, nullptr, const_cast<char**>(argv), environ),
      0);
  close(fds[1]);
  char byte = 0;
  ASSERT_EQ(read(fds[0], &byte, 1), 1);
  close(fds[0]);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::vector<int> accepted;
  std::set<std::uint64_t> firstRun;
  for (const auto& e : emulator().journal()) {
    firstRun.insert(e.connectionId);
    const int number = partNumberOf(e.target);
    if (number > 0 && e.status >= 200 && e.status < 300) accepted.push_back(number);
  }
  ASSERT_GE(accepted.size(), static_cast<std::size_t>(notifyAt - 1));

  resetEmulator();
  Outcome outcome;
  resumable(fileBucket("crash"), "big.bin", path, outcome);
  ASSERT_TRUE(outcome.success) << outcome.error->description();
  std::map<int, int> sent;
  for (const auto& e : emulator().journal()) {
    // The killed process's last request may be journaled late.
    if (firstRun.count(e.connectionId)) continue;
    if (const int number = partNumberOf(e.target)) ++sent[number];
  }
  for (std::size_t i = 0; i + 1 < accepted.size(); ++i) {
    EXPECT_EQ(sent.count(accepted[i]), 0u) << "part " << accepted[i] << " was sent again";
  }
  EXPECT_EQ(static_cast<std::size_t>(sent.rbegin()->first), size / kBlock);
  const auto object = emulator().object("crash", "big.bin");
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->data == patterned(size, 3));
}

TEST(Crash, AKilledDownloadResumesWithTheRangesWithoutRecord) {
  resetEmulator();
  TempDir dir;
  const std::uint64_t range = vok::files::kDownloadRangeSize;
  const std::string data = patterned(5 * range + 1000, 4);
  emulator().putObject("crash", "big.bin", data);
  const std::string target = (dir.path() / "big.bin").string();
  // Every range after the first is slowed, so the kill finds some in flight.
  auto slow = makeFault(vok::emulator::FaultKind::Delay, "GET");
  slow.skip = 1;
  slow.count = 100;
  slow.delay = std::chrono::milliseconds(100);
  emulator().addFault(slow);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string fd = std::to_string(fds[1]);
  const std::string host = emulatorHostId();
  const char* argv[] = {
      VOK_CRASH_DOWNLOAD,          host.c_str(), "crash",    "big.bin", target.c_str(),
      progressStorePath().c_str(), "2",          fd.c_str(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(
      posix_spawn(&child, VOK_CRASH_DOWNLOAD, nullptr, nullptr, const_cast<char**>(argv), environ),
      0);
  close(fds[1]);
  char byte = 0;
  ASSERT_EQ(read(fds[0], &byte, 1), 1);
  close(fds[0]);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(std::filesystem::exists(target));

  const auto folder = std::filesystem::absolute(target).parent_path();
  struct stat found {};
  ASSERT_EQ(::stat(folder.c_str(), &found), 0);
  vok::files::DownloadRecord record(
      vok::platform::StandardStore::get(),
      {static_cast<std::uint64_t>(found.st_dev), static_cast<std::uint64_t>(found.st_ino)},
      std::filesystem::path(target).filename().string());
  VOKErrorPtr error;
  bool stored = false;
  const auto kept = record.kept(stored, error);
  ASSERT_TRUE(kept);
  ASSERT_FALSE(kept->ranges.empty());
  // Whatever the killed process sent arrived before it died.
  const auto killedAt = std::chrono::steady_clock::now();

  emulator().clearFaults();
  auto file = VOKFile::initWithBucket(fileBucket("crash"), "big.bin");
  file->resumableDownloadTo(target, error);
  ASSERT_FALSE(error) << error->description();
  EXPECT_TRUE(slurp(target) == data);
  std::set<std::uint64_t> expected;
  for (std::uint64_t i = 0; i < 6; ++i) {
    if (!kept->ranges.count(i)) expected.insert(i);
  }
  std::set<std::uint64_t> fetched;
  for (const auto& e : emulator().journal()) {
    if (e.arrival < killedAt || e.method != "GET") continue;
    EXPECT_EQ(e.header("If-Match"), emulator().object("crash", "big.bin")->etag);
    // One range, or with one range at a time all of a gap between kept ones.
    const std::string asked = e.header("Range");
    const auto last = std::stoull(asked.substr(asked.find('-') + 1)) / range;
    for (auto i = std::stoull(asked.substr(asked.find('=') + 1)) / range; i <= last; ++i) {
      fetched.insert(i);
    }
  }
  EXPECT_EQ(fetched, expected) << "exactly the ranges without a record";
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"big.bin"});
}

}  // namespace
