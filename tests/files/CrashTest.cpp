// An upload whose process is killed mid-way resumes in the next process:
// no part the service accepted is sent again, except at most the last one,
// whose record the killed process may not have written.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "FileTestSupport.h"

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

}  // namespace
