#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "TestSupport.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKTool.h"

namespace {

// Read before any test runs; the flag is constant-initialised in the library.
const bool kSwitchAtLoad = isEnableLog.load();

class CapturedLog : public ::testing::Test {
 protected:
  // Gives the lines written since the fixture was made. Reading doesn't empty the capture, so
  // later calls include the earlier lines.
  std::vector<std::string> lines() { return capture_.lines(); }

 private:
  vok::test::LogCapture capture_{false};
};

TEST_F(CapturedLog, SwitchGovernsBothLevels) {
  EXPECT_FALSE(kSwitchAtLoad);
  EXPECT_FALSE(isEnableLog.load());
  VOKLog::LogD("abc");
  VOKLog::LogE("abc");
  EXPECT_TRUE(lines().empty());

  VOKLog::enableLog(true);
  EXPECT_TRUE(isEnableLog.load());
  VOKLog::LogD("abc");
  VOKLog::LogE("abc");
  VOKLog::LogD("");
  // The prefix tells the levels apart, and an empty message still produces a line.
  EXPECT_EQ(lines(), (std::vector<std::string>{"VOK_DEBUG: abc", "VOK_ERROR: abc", "VOK_DEBUG: "}));

  VOKLog::enableLog(false);
  VOKLog::LogD("abc");
  VOKLog::LogE("abc");
  // Still the three lines from above: switching off stops new lines and keeps the old ones.
  EXPECT_EQ(lines().size(), 3u);
}

TEST_F(CapturedLog, MessageIsNeverAFormat) {
  VOKLog::enableLog(true);
  // Used as a printf format, this text would read arguments that were never passed, and %n would
  // even write through one. It has to come out unchanged.
  VOKLog::LogD("%d%s%n %@ 100%");
  VOKLog::LogE("two\nlines");
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"VOK_DEBUG: %d%s%n %@ 100%", "VOK_ERROR: two\nlines"}));
}

TEST_F(CapturedLog, ReportMemoryWritesWhileSwitchIsOff) {
  VOKTool::report_memory();
  const auto written = lines();
  ASSERT_EQ(written.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(
      std::regex_match(written[0], match, std::regex("Memory in use \\(in bytes\\): (\\d+)")))
      << written[0];
  EXPECT_GT(std::stoull(match[1]), 0u);
}

std::uint64_t reportedBytes(const std::vector<std::string>& lines) {
  const std::string prefix = "Memory in use (in bytes): ";
  // Looks only at the newest line, since the capture keeps earlier reports. A search from position
  // 0 backwards can match only at the start, and 0 stands for no report.
  if (lines.empty() || lines.back().rfind(prefix, 0) != 0) return 0;
  return std::stoull(lines.back().substr(prefix.size()));
}

// The figure is what is resident now: it falls again when memory is returned
// (a peak figure would not).
TEST_F(CapturedLog, ReportMemoryFollowsResidentSize) {
  constexpr std::size_t kSize = std::size_t{64} << 20;
  VOKTool::report_memory();
  const std::uint64_t before = reportedBytes(lines());
  std::uint64_t touched = 0;
  {
    // The inner scope frees the buffer before the last report is taken.
    VOKBuffer buffer;
    buffer.resize(kSize);
    // Writing to the pages is what makes them resident; memory that is only allocated may not
    // count yet.
    std::memset(buffer.data(), 1, kSize);
    VOKTool::report_memory();
    touched = reportedBytes(lines());
  }
  VOKTool::report_memory();
  const std::uint64_t after = reportedBytes(lines());
  // Half of the 64 MiB is left as a margin for whatever else the process takes or frees in
  // between.
  EXPECT_GT(touched, before + kSize / 2);
  EXPECT_LT(after, touched - kSize / 2);
}

TEST(DescribeHeaders, MasksAuthorizationInAnyCase) {
  for (const char* name : {"Authorization", "authorization", "AUTHORIZATION", "aUtHoRiZaTiOn"}) {
    SCOPED_TRACE(name);
    const VOKStringMap headers = {
        {"Content-Type", "text/plain"}, {name, "VOK key:secret-token"}, {"Date", "Tue, 1 Jan"}};
    const std::string text = VOKLog::describeHeaders(headers);
    EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(name) + ": " + VOKLog::maskText()), std::string::npos) << text;
    EXPECT_NE(text.find("Content-Type: text/plain"), std::string::npos) << text;
    EXPECT_NE(text.find("Date: Tue, 1 Jan"), std::string::npos) << text;
  }
  // A session token is a credential too.
  const std::string token = VOKLog::describeHeaders({{"X-Amz-Security-Token", "session-secret"}});
  EXPECT_EQ(token, std::string("{X-Amz-Security-Token: ") + VOKLog::maskText() + "}");
  // A header that only starts like it is left alone.
  EXPECT_EQ(VOKLog::describeHeaders({{"Authorization-Hint", "shown"}}),
            "{Authorization-Hint: shown}");
  EXPECT_EQ(VOKLog::describeHeaders({}), "{}");
}

// Redirects standard error into a file for the life of the object.
class StandardErrorFile {
 public:
  // The original descriptor is duplicated first, so the destructor can put it back. The flush
  // sends text already buffered to the old target and not into the file.
  explicit StandardErrorFile(const std::string& path) : saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    std::FILE* file = std::fopen(path.c_str(), "w");
    dup2(fileno(file), STDERR_FILENO);
    // Descriptor 2 is a duplicate of its own by now, so closing the stream leaves the redirection
    // in place.
    std::fclose(file);
  }
  ~StandardErrorFile() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StandardErrorFile(const StandardErrorFile&) = delete;
  StandardErrorFile& operator=(const StandardErrorFile&) = delete;

 private:
  int saved_;
};

TEST(DefaultSink, WritesWholeLinesWithTimeAndIdsToStandardError) {
  TempDir dir;
  const std::string path = (dir.path() / "stderr").string();
  // An empty sink brings back the default output, which is what this test is about.
  VOKLog::setSink({});
  {
    StandardErrorFile redirect(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) VOKLog::write("line " + std::to_string(t) + " %s");
      });
    }
    // The threads must end before redirect goes out of scope, or late lines would miss the file.
    for (auto& thread : threads) thread.join();
  }
  std::ifstream in(path);
  // A line mixed with part of another would not match. The trailing %s is expected literally.
  const std::regex form("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z \\[" +
                        std::to_string(getpid()) + ":\\d+\\] line [0-3] %s");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    ++count;
  }
  EXPECT_EQ(count, 800);
}

// Replacing the sink while other threads log: every line reaches one of the
// sinks and none is lost.
TEST(ReplacedSink, SwapsSafelyWhileOtherThreadsLog) {
  std::atomic<int> first{0}, second{0};
  std::atomic<bool> stop{false};
  VOKLog::setSink([&](std::string_view) { ++first; });
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < 20000; ++i) VOKLog::write("x");
    });
  }
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 2 == 0) {
        VOKLog::setSink([&](std::string_view) { ++second; });
      } else {
        VOKLog::setSink([&](std::string_view) { ++first; });
      }
    }
  });
  // Writers are joined before the swapper is told to stop, so sinks keep changing for as long as
  // lines are being written.
  for (auto& writer : writers) writer.join();
  stop = true;
  swapper.join();
  // The sinks refer to the local counters, so the last one has to be removed before this function
  // returns.
  VOKLog::setSink({});
  // Three writers with 20000 lines each; the split between the two sinks depends on timing.
  EXPECT_EQ(first + second, 60000);
}

}  // namespace
