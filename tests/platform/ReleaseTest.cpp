// A connection that has delivered its outcome lets go of what it sent and
// received; whoever still holds it keeps only its small record.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "MisbehavingServer.h"
#include "TestSupport.h"
#include "platform/http/VOKURLConnection.h"
#include "platform/loop/RunLoop.h"
#include "platform/system/ProcessMemory.h"

using vok::platform::RunLoop;
using namespace vok::test;

namespace {

constexpr const char* kBucket = "release";

class Quiet : public VOKURLConnectionDelegate {
 public:
  bool finished = false;
  void didReceiveResponse(VOKURLConnection&, VOKHTTPResponsePtr) override {}
  void didReceiveData(VOKURLConnection&, std::span<const std::uint8_t>) override {}
  void didSendBodyData(VOKURLConnection&, std::int64_t, std::int64_t, std::int64_t) override {}
  void connectionDidFinishLoading(VOKURLConnection&) override { finished = true; }
  void didFailWithError(VOKURLConnection&, VOKErrorPtr) override {}
};

class Release : public ::testing::Test {
 protected:
  void SetUp() override { resetEmulator(); }
};

TEST_F(Release, AFinishedUploadKeepsNoReferenceToItsBody) {
  const auto body = VOKBuffer::make(std::string(256 << 10, 'b'));
  auto request = makeRequest("PUT", objectURL(kBucket, "put"));
  request.setHTTPBody(body);
  auto quiet = std::make_shared<Quiet>();
  auto connection = VOKURLConnection::initWithRequest(request, quiet, true);
  request.setHTTPBody(nullptr);
  RunLoop::current().run();
  ASSERT_TRUE(quiet->finished);
  EXPECT_EQ(body.use_count(), 1) << "the held connection still owns the body";
  EXPECT_EQ(connection->originalRequest().HTTPBody(), nullptr);
  EXPECT_EQ(connection->originalRequest().URL(), objectURL(kBucket, "put"));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainBuild = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kPlainBuild = false;
#else
constexpr bool kPlainBuild = true;
#endif
#else
constexpr bool kPlainBuild = true;
#endif

// Held finished connections, as object handles hold their latest one.
// The server is not the emulator, whose request journal grows with every
// request in this very process.
TEST_F(Release, HeldFinishedConnectionsCostAlmostNothing) {
  if (!kPlainBuild) GTEST_SKIP() << "sanitizers keep freed memory on purpose";
  MisbehavingServer server;
  server.setReply("/small", reply("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\ns"));
  std::uint64_t after1k = 0, after10k = 0;
  bool allFinished = true;
  std::thread([&] {
    // Made and touched up front, so only the connections themselves count.
    std::vector<std::shared_ptr<VOKURLConnection>> held(10'000);
    auto& loop = RunLoop::current();
    for (int i = 1; i <= 10'000; ++i) {
      auto quiet = std::make_shared<Quiet>();
      held[i - 1] =
          VOKURLConnection::initWithRequest(makeRequest("GET", server.url("/small")), quiet, true);
      loop.run();
      allFinished = allFinished && quiet->finished;
      int error = 0;
      if (i == 1'000) vok::platform::residentMemory(after1k, error);
      if (i == 10'000) vok::platform::residentMemory(after10k, error);
    }
  }).join();
  EXPECT_TRUE(allFinished);
  ASSERT_GT(after1k, 0u);
  EXPECT_LT(after10k, after1k + (4u << 20))
      << "grew by " << (after10k - after1k) / 1024 << " KiB over 9,000 held connections";
}

}  // namespace
