// File attributes, range and whole-file reads and atomic writes on real files
// in a temporary folder.
#include "platform/files/FileSystem.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Privileges.h"
#include "TempDir.h"
#include "platform/files/FileReader.h"
#include "vok/VOKConstants.h"

using vok::platform::FileReader;
using vok::platform::FileSystem;

namespace {

namespace fs = std::filesystem;

// A missing file reads as empty, so a check for empty content does not prove that the file exists;
// the folder listing does that.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Directory order is unspecified; the set makes listings comparable and shows hidden temporaries
// too.
std::set<std::string> listFolder(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Bytes that differ at every offset of a few MiB, so a misplaced range shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // i * 131 alone would repeat every 256 bytes; adding i / 251 shifts each round, so byte 0 is 0
  // but byte 256 is 1. A byte depends only on its offset, so a shorter pattern is the start of a
  // longer one, which the shrinking-file test uses.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

using vok::test::withoutPrivileges;

// A failed ASSERT leaves only this helper, and the calling test goes on. The path must come back
// exactly as the caller gave it. For an empty path the search in the message always succeeds, so
// there the "Path" detail is the real check.
void expectFileError(const VOKErrorPtr& error, int code, const std::string& path,
                     const std::string& label) {
  ASSERT_NE(error, nullptr) << label;
  EXPECT_EQ(error->domain(), VOK_FILE_ERROR_DOMAIN) << label;
  EXPECT_EQ(error->code(), code) << label << ": " << error->description();
  const std::string& message = error->details().at(ERROR_MESSAGE);
  EXPECT_NE(message.find(path), std::string::npos) << label << ": " << message;
  EXPECT_EQ(error->details().at("Path"), path) << label;
}

void setModificationTime(const std::string& path, std::time_t seconds, long nanoseconds) {
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileAttributes, ModificationDateIsUTCToTheNanosecondInOneFixedForm) {
  TempDir dir;
  const std::string path = dir.write("f", "12345");
  struct Case {
    std::time_t seconds;
    long nanoseconds;
    const char* text;
  };
  // The neighbours ending in 789 and 790 show that no digit is rounded away, and the zero fraction
  // that it is padded to nine digits. Nanoseconds count forward even before 1970: -1 s plus 5 ns
  // is 23:59:59.000000005, not a time below 23:59:59.
  const Case cases[] = {
      {1797964195, 123456789, "2026-12-22 18:29:55.123456789 +0000"},
      {1797964195, 123456790, "2026-12-22 18:29:55.123456790 +0000"},
      {1797964195, 0, "2026-12-22 18:29:55.000000000 +0000"},
      {0, 999999999, "1970-01-01 00:00:00.999999999 +0000"},
      {-1, 5, "1969-12-31 23:59:59.000000005 +0000"},
  };
  // Whatever the process's time zone, the text is UTC.
  ::setenv("TZ", "America/St_Johns", 1);
  ::tzset();
  // St. John's winter time is three and a half hours behind UTC, so a local conversion would give
  // 14:59:55 instead of 18:29:55, wrong in both hour and minute.
  for (const auto& c : cases) {
    setModificationTime(path, c.seconds, c.nanoseconds);
    const auto attributes = FileSystem::attributesOfItemAtPath(path);
    ASSERT_TRUE(attributes) << c.text;
    EXPECT_EQ(attributes->size, 5u);
    EXPECT_EQ(attributes->modificationDate, c.text);
    EXPECT_EQ(FileSystem::attributesOfItemAtPath(path)->modificationDate, c.text);
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST(FileAttributes, AWriteInTheSameSecondChangesTheDateAndMissingPathsHaveNone) {
  TempDir dir;
  const std::string path = dir.write("f", "old");
  setModificationTime(path, 1797964195, 100);
  const auto before = FileSystem::attributesOfItemAtPath(path);
  ASSERT_TRUE(before);

  // A write records the current time, which differs from the one set above.
  VOKErrorPtr error;
  ASSERT_TRUE(FileSystem::writeAtomically(VOKBuffer("new!"), path, error));
  const auto after = FileSystem::attributesOfItemAtPath(path);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size, 4u);
  EXPECT_NE(after->modificationDate, before->modificationDate);
  // The exact time is unknown here, so only the form is checked, with all nine fraction digits.
  EXPECT_TRUE(std::regex_match(after->modificationDate,
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{9} \+0000)")))
      << after->modificationDate;

  // Whatever the reason for having no attributes (no such name, a file used as a folder, an empty
  // path), the result is an empty optional.
  EXPECT_FALSE(FileSystem::attributesOfItemAtPath((dir.path() / "missing").string()));
  EXPECT_FALSE(FileSystem::attributesOfItemAtPath(path + "/below-a-file"));
  EXPECT_FALSE(FileSystem::attributesOfItemAtPath(""));
}

TEST(FileReader, ReadsRangesAndFewerBytesAtTheEnd) {
  TempDir dir;
  const std::string content = pattern(1000);
  const std::string path = dir.write("f", content);
  VOKErrorPtr error;
  auto reader = FileReader::open(path, error);
  ASSERT_TRUE(reader) << error->description();
  EXPECT_EQ(reader->path(), path);
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    std::size_t expected;
  };
  // A range is cut at the end of the file: 10 bytes from 995 give 5. A start at or past the end
  // gives an empty block, not a failure. The last two cases have ends or offsets that overflow if
  // added up carelessly: 3 + SIZE_MAX wraps to 2, and UINT64_MAX does not fit a signed file
  // offset.
  const Case cases[] = {
      {0, 0, 0},       {0, 10, 10},        {990, 10, 10},      {995, 10, 5},
      {999, 1, 1},     {1000, 10, 0},      {5000, 10, 0},      {0, 1000, 1000},
      {0, 1001, 1000}, {3, SIZE_MAX, 997}, {UINT64_MAX, 1, 0},
  };
  for (const auto& c : cases) {
    const auto block = reader->read(c.offset, c.length, error);
    ASSERT_TRUE(block) << c.offset << "+" << c.length;
    // A short or empty read is a success and must leave the error null.
    EXPECT_EQ(error, nullptr);
    // substr throws when the start lies past the end, as for offset 5000, so the empty results are
    // compared with an empty view instead.
    EXPECT_EQ(block->view(), c.expected == 0 ? std::string_view()
                                             : std::string_view(content).substr(
                                                   static_cast<std::size_t>(c.offset), c.expected))
        << c.offset << "+" << c.length;
  }
  const auto attributes = reader->attributes();
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->size, 1000u);
  // Attributes taken through the open file and through its path must agree in form and value.
  EXPECT_EQ(attributes->modificationDate,
            FileSystem::attributesOfItemAtPath(path)->modificationDate);
}

TEST(FileReader, FollowsAFileThatShrinksOrGrowsWhileOpen) {
  TempDir dir;
  const std::string path = dir.write("f", pattern(100000));
  VOKErrorPtr error;
  auto reader = FileReader::open(path, error);
  ASSERT_TRUE(reader);

  ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
  // Asks for far more than is left: only the 100 bytes from 900 to 1000 come back. A size
  // remembered from opening, 100000, would be wrong here.
  auto block = reader->read(900, 262144, error);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->view(), pattern(1000).substr(900));
  // This offset was inside the file when it was opened and is past its end now, which gives an
  // empty block and no error.
  block = reader->read(50000, 262144, error);
  ASSERT_TRUE(block);
  EXPECT_TRUE(block->empty());
  EXPECT_EQ(reader->attributes()->size, 1000u);

  // The temporary stream closes at the end of this statement, so the four bytes are in the file
  // before the next read.
  std::ofstream(path, std::ios::app | std::ios::binary) << "tail";
  // Two old bytes and the four appended ones, six in all, across the old end.
  block = reader->read(998, 100, error);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->view(), pattern(1000).substr(998) + "tail");
  EXPECT_EQ(reader->readAll(error)->size(), 1004u);

  // A file replaced at its path: the reader keeps the file it opened.
  VOKErrorPtr ignored;
  ASSERT_TRUE(FileSystem::writeAtomically(VOKBuffer("other"), path, ignored));
  // The attributes belong to the file that was opened; looked up by path they would give the new
  // file's size, 5.
  EXPECT_EQ(reader->attributes()->size, 1004u);
  EXPECT_EQ(reader->read(0, 4, error)->view(), pattern(4));
}

TEST(FileReader, ThreadsReadDifferentRangesOfOneReaderAtOnce) {
  TempDir dir;
  constexpr std::size_t kBlock = 262144;
  // Eight full blocks and one of 17 bytes, so the last read is a short one.
  const std::string content = pattern(8 * kBlock + 17);
  const std::string path = dir.write("f", content);
  VOKErrorPtr error;
  auto reader = FileReader::open(path, error);
  ASSERT_TRUE(reader);
  // One slot per thread, so counting needs no lock; the slots are read only after the joins.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own error, as a shared one would be a data race.
      VOKErrorPtr e;
      // Thread t takes every fourth block: thread 0 reads 0, 4 and 8, thread 3 reads 3 and 7.
      // Together they cover all nine blocks while sharing one reader, which a common file position
      // would not survive.
      for (std::size_t b = static_cast<std::size_t>(t); b <= 8; b += 4) {
        const auto block = reader->read(b * kBlock, kBlock, e);
        if (!block || block->view() != std::string_view(content).substr(b * kBlock, kBlock)) {
          ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(FileReading, WholeFilesOfAnySizeAndErrorsForWhatIsNoRegularFile) {
  TempDir dir;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{20} << 20}) {
    const std::string content = pattern(size);
    const std::string path = dir.write("f" + std::to_string(size), content);
    VOKErrorPtr error;
    const auto data = FileSystem::readWholeFile(path, error);
    ASSERT_TRUE(data) << size << ": " << error->description();
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(data->size(), size);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 20 MiB.
    EXPECT_TRUE(data->view() == content) << size;
  }
  // Files whose size says nothing of their content are read to their end.
  VOKErrorPtr error;
  // Files under /proc report a size of 0, so a reader that trusted the size would return nothing.
  const auto status = FileSystem::readWholeFile("/proc/self/status", error);
  ASSERT_TRUE(status);
  EXPECT_NE(status->view().find("Name:"), std::string::npos);

  const std::string fifo = (dir.path() / "fifo").string();
  // Opening a FIFO for reading normally blocks until a writer comes. Nobody writes to this one, so
  // a blocking open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = dir.write("file", "x");
  struct Case {
    const char* label;
    std::string path;
    int code;
  };
  // On Linux a directory can be opened for reading, so EISDIR has to come from a later step than
  // the open.
  const Case cases[] = {
      {"missing file", (dir.path() / "missing").string(), ENOENT},
      {"directory", dir.path().string(), EISDIR},
      {"below a file", file + "/x", ENOTDIR},
      {"FIFO, without waiting for a writer", fifo, EINVAL},
      {"empty path", "", ENOENT},
  };
  for (const auto& c : cases) {
    VOKErrorPtr e;
    EXPECT_EQ(FileSystem::readWholeFile(c.path, e), nullptr) << c.label;
    expectFileError(e, c.code, c.path, c.label);
    // The same error variable is used again, and both ways of reading must give the same code and
    // path.
    EXPECT_EQ(FileReader::open(c.path, e), nullptr) << c.label;
    expectFileError(e, c.code, c.path, c.label);
  }
  VOKErrorPtr e;
  // One message is checked word for word, since expectFileError looks only for the path in it.
  FileSystem::readWholeFile(dir.path() / "missing", e);
  EXPECT_EQ(e->details().at(ERROR_MESSAGE), "cannot open " + (dir.path() / "missing").string() +
                                                " for reading: No such file or directory");
}

TEST(AtomicWrite, WritesNewAndExistingFilesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  // File names are commonly limited to 255 bytes, so a temporary name made by adding more than
  // five characters to this one could not be created.
  const std::string longName(250, 'n');
  struct Case {
    const char* label;
    std::string name;
    std::string old;  // empty: no file before
    std::size_t size;
  };
  const Case cases[] = {
      {"new empty file", "a", "", 0},
      {"new small file", "b", "", 100},
      {"new 20 MiB file", "c", "", std::size_t{20} << 20},
      {"replacing a bigger file", "d", std::string(1 << 20, 'o'), 10},
      {"replacing with nothing", "e", "old", 0},
      {"longest name", longName, "", 10},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / c.name;
    // Cases without old content start with no file at all, so creating and replacing are both
    // covered.
    if (!c.old.empty()) dir.write(c.name, c.old);
    const std::string content = pattern(c.size);
    VOKErrorPtr error;
    ASSERT_TRUE(FileSystem::writeAtomically(VOKBuffer(content), path.string(), error))
        << c.label << ": " << error->description();
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(readBytes(path) == content) << c.label;
  }
  std::set<std::string> names;
  for (const auto& c : cases) names.insert(c.name);
  // Exactly the six targets may be there; any leftover temporary would be an extra name.
  EXPECT_EQ(listFolder(dir.path()), names);

  // A relative path is taken from the working folder.
  const fs::path previous = fs::current_path();
  // The working folder belongs to the whole process. The write is checked with EXPECT, not ASSERT,
  // so that the old folder is restored even after a failure.
  fs::current_path(dir.path());
  VOKErrorPtr error;
  EXPECT_TRUE(FileSystem::writeAtomically(VOKBuffer("here"), "relative", error));
  fs::current_path(previous);
  EXPECT_EQ(readBytes(dir.path() / "relative"), "here");
}

TEST(AtomicWrite, NewFilesFollowTheUmaskAndExistingOnesKeepTheirMode) {
  TempDir dir;
  struct Case {
    const char* label;
    mode_t umask;
    std::optional<mode_t> existing;
    mode_t expected;
  };
  // A new file gets 0666 without the umask's bits: 0666 less 022 is 0644, less 077 is 0600. An
  // existing file's mode is kept whole, so 0755 survives a umask of 077 that would have cut it to
  // 0700.
  const Case cases[] = {
      {"new, umask 022", 022, std::nullopt, 0644},
      {"new, umask 077", 077, std::nullopt, 0600},
      {"existing 0600 under umask 022", 022, 0600, 0600},
      {"existing 0755 under umask 077", 077, 0755, 0755},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh name per case, so no mode is carried over from the case before.
    const std::string path = (dir.path() / std::to_string(++n)).string();
    if (c.existing) {
      dir.write(std::to_string(n), "old");
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    // The umask is process-wide, so it is put back before anything is asserted; an early return
    // would otherwise leave it changed for later tests.
    const mode_t saved = ::umask(c.umask);
    VOKErrorPtr error;
    const bool written = FileSystem::writeAtomically(VOKBuffer("new"), path, error);
    ::umask(saved);
    ASSERT_TRUE(written) << c.label;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.expected) << c.label;
  }
}

TEST(AtomicWrite, FailuresLeaveTheTargetAndTheFolderAsTheyWere) {
  TempDir dir;
  const std::string existing = dir.write("existing", "keep me");
  ASSERT_EQ(::mkdir((dir.path() / "folder").c_str(), 0700), 0);
  // Content in the folder lets the checks below see whether a refused write put something inside
  // it.
  dir.write("folder/inside", "x");
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* label;
    std::string path;
    int code;
  };
  // rename() would replace a FIFO without complaint, so that case needs a check of the target's
  // type beforehand. A trailing slash names the folder itself and gives the same error as without
  // it.
  const Case cases[] = {
      {"missing folder", (dir.path() / "missing" / "f").string(), ENOENT},
      {"target is a folder", (dir.path() / "folder").string(), EISDIR},
      {"path ends in a slash", (dir.path() / "folder").string() + "/", EISDIR},
      {"below a file", existing + "/f", ENOTDIR},
      {"target is a FIFO", fifo, EINVAL},
      {"empty path", "", ENOENT},
  };
  const auto before = listFolder(dir.path());
  for (const auto& c : cases) {
    VOKErrorPtr error;
    EXPECT_FALSE(FileSystem::writeAtomically(VOKBuffer("new"), c.path, error)) << c.label;
    // The path is expected as it was passed, with its trailing slash where it has one.
    expectFileError(error, c.code, c.path, c.label);
    EXPECT_EQ(listFolder(dir.path()), before) << c.label;
    EXPECT_EQ(listFolder(dir.path() / "folder"), std::set<std::string>{"inside"}) << c.label;
    EXPECT_EQ(readBytes(existing), "keep me") << c.label;
  }
}

TEST(AtomicWrite, AnUnwritableFolderGivesAnErrorAndChangesNothing) {
  TempDir dir;
  const std::string existing = dir.write("existing", "keep me");
  // Read and search without write permission: the folder can be listed, but no temporary can be
  // created in it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  VOKErrorPtr error;
  // Starts as true, so the check for false passes only if the write really ran and failed.
  bool written = true;
  const bool ran = withoutPrivileges({dir.path(), existing}, [&] {
    written = FileSystem::writeAtomically(VOKBuffer("new"), existing, error);
  });
  ::chmod(dir.path().c_str(), 0700);
  // The skip comes after the folder's mode is restored, so that leaving early does not keep the
  // folder read-only.
  if (!ran) GTEST_SKIP() << "cannot drop file privileges";
  EXPECT_FALSE(written);
  // The error and the old content together show that there is no fallback to writing into the file
  // itself.
  expectFileError(error, EACCES, existing, "read-only folder");
  EXPECT_EQ(listFolder(dir.path()), std::set<std::string>{"existing"});
  EXPECT_EQ(readBytes(existing), "keep me");
}

// A write that fails half-way (the file size limit stands in for a full
// disk) removes its temporary file.
TEST(AtomicWrite, AWriteThatFailsHalfWayRemovesItsTemporaryFile) {
  TempDir dir;
  const std::string existing = dir.write("existing", "keep me");
  struct sigaction ignore {};
  // By default SIGXFSZ ends the process; when it is ignored, the write that crosses the limit
  // fails with EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without privileges.
  const rlimit small{1 << 20, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  VOKErrorPtr error;
  // 3 MiB against a limit of 1 MiB, so part of the data can be written before the failure. The
  // limit and the signal are restored before any check, as they affect the whole process.
  const bool written = FileSystem::writeAtomically(VOKBuffer(pattern(3 << 20)), existing, error);
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_FALSE(written);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), VOK_FILE_ERROR_DOMAIN);
  EXPECT_EQ(error->code(), EFBIG);
  EXPECT_EQ(listFolder(dir.path()), std::set<std::string>{"existing"});
  EXPECT_EQ(readBytes(existing), "keep me");
}

TEST(AtomicWrite, ConcurrentWritersLeaveOneWholeVersion) {
  TempDir dir;
  const std::string path = (dir.path() / "target").string();
  constexpr int kWriters = 4;
  std::vector<std::string> versions;
  // Each version is 1 MiB of a single letter, 'a' to 'd', so a mix of two writers or a cut-off
  // file equals none of them.
  for (int w = 0; w < kWriters; ++w) versions.push_back(std::string(1 << 20, char('a' + w)));
  std::vector<int> failures(kWriters, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const VOKBuffer data(versions[w]);
      VOKErrorPtr error;
      for (int i = 0; i < 5; ++i) {
        // Counted per writer and checked after the joins. No write may fail because another one
        // runs, as it would if two writers got in each other's way over one temporary file.
        if (!FileSystem::writeAtomically(data, path, error)) ++failures[w];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
  const std::string result = readBytes(path);
  // Which writer comes last is left open; the result only has to be one whole version.
  EXPECT_NE(std::find(versions.begin(), versions.end(), result), versions.end());
  // After twenty overlapping writes the target is the only name left.
  EXPECT_EQ(listFolder(dir.path()), std::set<std::string>{"target"});
}

}  // namespace
