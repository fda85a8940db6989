// The file a download is written into: nothing of it is visible or left
// behind until it is complete, it is flushed before it replaces the target,
// and a failure at any step leaves the target as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "platform/files/DownloadFile.h"
#include "vok/VOKConstants.h"

using vok::platform::DownloadFile;
using vok::platform::FileCalls;

namespace {

// The iterator leaves out only "." and "..", so hidden temporaries are listed too. The set gives a
// fixed order, which comparisons and std::includes below rely on.
std::set<std::string> listFolder(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A file that cannot be opened reads as an empty string, so the tests compare with text that is
// not empty.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::uint8_t* bytesOf(const std::string& text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Records the calls in order and fails the ones it is told to.
class RecordingCalls : public FileCalls {
 public:
  // A call is noted before it is failed, so a refused step is in the list as well. Opening is not
  // noted.
  std::vector<std::string> calls;
  bool unnamed = true;
  int failWriteAfterBytes = -1;  // ENOSPC once this many bytes were written
  int failSync = 0;
  int failRename = 0;

  int openUnnamed(int folder) override {
    if (!unnamed) {
      // Opening reports failure by -1 and errno, while the other overrides return the error number
      // itself. EOPNOTSUPP is what a file system without O_TMPFILE gives, and it sends
      // DownloadFile to a named temporary.
      errno = EOPNOTSUPP;
      return -1;
    }
    return FileCalls::openUnnamed(folder);
  }
  int writeAt(int fd, const std::uint8_t* bytes, std::size_t length,
              std::uint64_t offset) override {
    calls.push_back("write");
    // The whole write that would cross the limit is refused, nothing of it is stored. With a limit
    // of 6, four bytes at offset 0 pass (4), then ten at offset 4 fail (14).
    if (failWriteAfterBytes >= 0 &&
        offset + length > static_cast<std::uint64_t>(failWriteAfterBytes)) {
      return ENOSPC;
    }
    return FileCalls::writeAt(fd, bytes, length, offset);
  }
  int sync(int fd) override {
    // The file's flush and the folder's are told apart by what they are.
    struct stat info {};
    ::fstat(fd, &info);
    calls.push_back(S_ISDIR(info.st_mode) ? "sync folder" : "sync file");
    // Only the file's flush can be made to fail; the folder's goes through to the real call.
    if (!S_ISDIR(info.st_mode) && failSync != 0) return failSync;
    return FileCalls::sync(fd);
  }
  int rename(int folder, const char* from, const char* to) override {
    calls.push_back("rename");
    if (failRename != 0) return failRename;
    return FileCalls::rename(folder, from, to);
  }
};

TEST(DownloadFile, IsFlushedBeforeItReplacesTheTargetAndTheFolderAfter) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed file" : "named temporary");
    TempDir dir;
    const std::string target = dir.write("target", "old");
    RecordingCalls calls;
    calls.unnamed = unnamed;
    VOKErrorPtr error;
    auto file = DownloadFile::create(target, error, calls);
    // The streamed description is evaluated only when the assertion fails, so the null error of a
    // success is not dereferenced.
    ASSERT_NE(file, nullptr) << error->description();
    if (unnamed && !file->isUnnamed()) GTEST_SKIP() << "no O_TMPFILE on this file system";
    ASSERT_TRUE(file->append(bytesOf("new "), 4, error));
    ASSERT_TRUE(file->append(bytesOf("content"), 7, error));
    ASSERT_TRUE(file->commit(error)) << error->description();
    // Flushing after the rename could let a crash leave the target's name on content that never
    // reached the disk; the folder's flush then makes the rename itself last. Both passes expect
    // the same list, so an unnamed file also reaches the target by a rename, as linkat cannot
    // replace an existing name.
    EXPECT_EQ(calls.calls,
              (std::vector<std::string>{"write", "write", "sync file", "rename", "sync folder"}));
    EXPECT_EQ(readBytes(target), "new content");
    EXPECT_EQ(listFolder(dir.path()), std::set<std::string>{"target"});
  }
}

TEST(DownloadFile, AFailureAtAnyStepLeavesTheTargetAndNoOtherFile) {
  struct Case {
    const char* label;
    int failWriteAfterBytes;
    int failSync;
    int failRename;
    int code;
  };
  // Each case breaks one step and leaves the others working; the code is the error number that
  // must come out unchanged.
  const Case cases[] = {
      {"disk full half-way", 6, 0, 0, ENOSPC},
      {"flush fails", -1, EIO, 0, EIO},
      {"rename fails", -1, 0, EACCES, EACCES},
  };
  for (bool unnamed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (unnamed ? ", unnamed file" : ", named temporary"));
      TempDir dir;
      const std::string target = dir.write("target", "keep me");
      RecordingCalls calls;
      calls.unnamed = unnamed;
      calls.failWriteAfterBytes = c.failWriteAfterBytes;
      calls.failSync = c.failSync;
      calls.failRename = c.failRename;
      VOKErrorPtr error;
      {
        // The file lives in this inner block so that its destructor has run before the folder is
        // listed. The recorder stays outside, because append and commit still call it.
        auto file = DownloadFile::create(target, error, calls);
        ASSERT_NE(file, nullptr);
        // The chain stops at the first failure, so the error checked below is that step's own: the
        // second append for the full disk, commit for the flush and the rename.
        const bool written = file->append(bytesOf("four"), 4, error) &&
                             file->append(bytesOf("more bytes"), 10, error) && file->commit(error);
        EXPECT_FALSE(written);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain(), VOK_FILE_ERROR_DOMAIN);
        EXPECT_EQ(error->code(), c.code);
        // The error names the path the caller asked for, not the temporary.
        EXPECT_EQ(error->details().at("Path"), target);
      }
      EXPECT_EQ(readBytes(target), "keep me");
      EXPECT_EQ(listFolder(dir.path()), std::set<std::string>{"target"});
    }
  }
}

TEST(DownloadFile, AnUnnamedFileIsNotSeenUntilItIsComplete) {
  TempDir dir;
  const std::string target = dir.write("target", "old");
  VOKErrorPtr error;
  auto file = DownloadFile::create(target, error, FileCalls::system());
  ASSERT_NE(file, nullptr);
  if (!file->isUnnamed()) GTEST_SKIP() << "no O_TMPFILE on this file system";
  ASSERT_TRUE(file->append(bytesOf("half"), 4, error));
  // What a process killed here would leave: the old target and nothing else.
  EXPECT_EQ(listFolder(dir.path()), std::set<std::string>{"target"});
  file.reset();
  EXPECT_EQ(listFolder(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(readBytes(target), "old");
}

TEST(DownloadFile, NamedTemporariesOfDeadWritersGoWhenTheTargetIsDownloadedAgain) {
  TempDir dir;
  const std::string target = dir.write("t.bin", "old");
  // The form that is cleaned up is a dot, the target's name, a dot, 16 lower-case hex digits and
  // ".tmp". Each name kept below departs from it in one point: too few digits, another target,
  // upper-case digits, no leading dot.
  const std::string abandoned = ".t.bin.0123456789abcdef.tmp";
  dir.write(abandoned, "left by a killed download");
  // Not temporaries of this target: kept.
  const std::set<std::string> others = {".t.bin.0123.tmp", ".u.bin.0123456789abcdef.tmp",
                                        ".t.bin.0123456789ABCDEF.tmp",
                                        "t.bin.0123456789abcdef.tmp"};
  for (const auto& name : others) dir.write(name, "x");

  RecordingCalls named;
  // Named mode makes the live download's temporary visible, so the listings can tell it from the
  // abandoned one.
  named.unnamed = false;
  VOKErrorPtr error;
  auto running = DownloadFile::create(target, error, named);
  ASSERT_NE(running, nullptr);
  ASSERT_TRUE(running->append(bytesOf("live"), 4, error));
  auto afterFirst = listFolder(dir.path());
  EXPECT_EQ(afterFirst.count(abandoned), 0u);
  for (const auto& name : others) EXPECT_EQ(afterFirst.count(name), 1u) << name;
  // The first download's own temporary, held by a live writer.
  EXPECT_EQ(afterFirst.size(), others.size() + 2);

  // A second download of the same target leaves the live one alone.
  auto second = DownloadFile::create(target, error, named);
  ASSERT_NE(second, nullptr);
  const auto withSecond = listFolder(dir.path());
  // A subset check, because the second download may add a temporary of its own, under a name not
  // known here.
  EXPECT_TRUE(
      std::includes(withSecond.begin(), withSecond.end(), afterFirst.begin(), afterFirst.end()));
  second.reset();
  // Giving up the second download removes its own temporary and nothing else.
  EXPECT_EQ(listFolder(dir.path()), afterFirst);

  ASSERT_TRUE(running->commit(error));
  EXPECT_EQ(readBytes(target), "live");
  // The commit has turned the running temporary into the target, so the kept names and "t.bin" are
  // all that remain.
  auto expected = others;
  expected.insert("t.bin");
  EXPECT_EQ(listFolder(dir.path()), expected);
}

TEST(DownloadFile, ARestartEmptiesTheFileAndKeepsTheTargetsMode) {
  TempDir dir;
  const std::string target = dir.write("target", "old");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  VOKErrorPtr error;
  auto file = DownloadFile::create(target, error, FileCalls::system());
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->append(bytesOf("first try, cut"), 14, error));
  ASSERT_TRUE(file->restart(error));
  EXPECT_EQ(file->appended(), 0u);
  ASSERT_TRUE(file->append(bytesOf("second"), 6, error));
  ASSERT_TRUE(file->writeAt(0, bytesOf("S"), 1, error));
  ASSERT_TRUE(file->commit(error));
  EXPECT_EQ(readBytes(target), "Second");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

}  // namespace
