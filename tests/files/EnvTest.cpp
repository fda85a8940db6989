// The client's environment reaches every transfer of its handles: the file
// calls of each kind of download, the progress store (see NthFaultTest), and
// the clock that dates the requests.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include "FileTestSupport.h"
#include "platform/system/Env.h"

using namespace vok::test;

namespace {

// Refuses every rename: no download can put its file in place.
class NoRename : public vok::platform::EnvWrapper {
 public:
  NoRename() : EnvWrapper(vok::platform::Env::standard()) {}
  int rename(int, const char*, const char*) override {
    ++refused;
    return EIO;
  }
  std::atomic<int> refused{0};
};

// The standard environment at a fixed time.
class FixedClock : public vok::platform::EnvWrapper {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point at)
      : EnvWrapper(vok::platform::Env::standard()), at_(at) {}
  std::chrono::system_clock::time_point now() override { return at_; }

 private:
  std::chrono::system_clock::time_point at_;
};

class Env : public ::testing::Test {
 protected:
  void SetUp() override { resetEmulator(); }
  // Each test's client, apart from the shared one every other test uses.
  std::shared_ptr<VOKFile> handle(const std::shared_ptr<vok::platform::Env>& env) {
    auto file = VOKFile::initWithBucket(bucket, "object");
    file->setClient(client);
    client->setEnv(env);
    return file;
  }

  std::shared_ptr<VOKClient> client = VOKClient::init();
  std::shared_ptr<VOKBucket> bucket = fileBucket("env");
  TempDir dir;
};

TEST_F(Env, EveryDownloadTakesItsFileCallsFromTheClientsEnv) {
  const std::string data = patterned(2 * VOKFile::kDownloadRangeSize + 5, 3);
  emulator().putObject("env", "object", data);
  const std::string target = (dir.path() / "out.bin").string();
  struct Case {
    const char* name;
    std::function<void(VOKFile&, VOKErrorPtr&)> download;
  };
  const Case cases[] = {
      {"one GET", [&](VOKFile& f, VOKErrorPtr& e) { f.downloadTo(target, e); }},
      {"ranges",
       [&](VOKFile& f, VOKErrorPtr& e) {
         f.setRangesInFlight(3);
         f.downloadTo(target, e);
       }},
      {"resumable", [&](VOKFile& f, VOKErrorPtr& e) { f.resumableDownloadTo(target, e); }},
      {"queued",
       [&](VOKFile& f, VOKErrorPtr& e) {
         Outcome outcome;
         f.downloadTo(target, outcome.done(), nullptr);
         ASSERT_TRUE(outcome.wait());
         e = outcome.error;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = std::make_shared<NoRename>();
    auto file = handle(env);
    VOKErrorPtr error;
    c.download(*file, error);
    EXPECT_TRUE(error);
    EXPECT_GT(env->refused.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  // The standard environment again: the same download puts the file in place.
  auto file = handle(nullptr);
  VOKErrorPtr error;
  file->downloadTo(target, error);
  ASSERT_FALSE(error) << error->description();
  EXPECT_TRUE(slurp(target) == data);
}

TEST_F(Env, RequestsAreDatedByTheClientsClock) {
  // 2001-02-03 04:05:06 UTC.
  const std::chrono::system_clock::time_point at{std::chrono::seconds(981173106)};
  client->setEnv(std::make_shared<FixedClock>(at));
  auto data = VOKData::initWithBucket(bucket, "object");
  data->setClient(client);
  data->setData(VOKBuffer::make("body"), "text/plain");
  VOKErrorPtr error;
  data->upload(error);
  ASSERT_FALSE(error) << error->description();
  // The journal may take the entry just after the reply went out.
  const auto put = [] {
    for (const auto& entry : emulator().journal()) {
      if (entry.method == "PUT" && entry.target.find("object") != std::string::npos) return entry;
    }
    return vok::emulator::JournalEntry{};
  };
  for (int tries = 0; put().method.empty() && tries < 50; ++tries) {
    emulator().waitForJournal(emulator().journal().size() + 1, std::chrono::milliseconds(200));
  }
  EXPECT_EQ(put().header("Date"), "Sat, 03 Feb 2001 04:05:06 GMT");
}

}  // namespace
