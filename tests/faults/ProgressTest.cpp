// Progress under replies and resends that break the simple bytes-over-length
// picture: a body without Content-Length, and an upload body that libcurl
// rewinds and sends again on a new connection.
#include <gtest/gtest.h>

#include <cmath>

#include "FaultSupport.h"

using namespace vok::faults;
using vok::emulator::Fault;
using vok::emulator::FaultKind;
using vok::test::emulator;

namespace {

class Progress : public ::testing::Test {
 protected:
  void SetUp() override { vok::test::resetEmulator(); }
  void TearDown() override { EXPECT_TRUE(drained(client->queue())); }

  std::string bucketName = freshName("progress");
  std::shared_ptr<VOKBucket> bucket = openBucket(bucketName);
  std::shared_ptr<VOKClient> client = shortStallClient();
  TempDir dir;
};

void expectFinite(const Outcome::State& s) {
  for (float f : s.progress) EXPECT_TRUE(std::isfinite(f)) << f;
}

// Chunked replies carry no length to divide by.
TEST_F(Progress, ChunkedRepliesKeepProgressWithinZeroAndOne) {
  const std::string content = patterned(64 * 1024, 3);
  const struct Case {
    std::string name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::function<void(const std::shared_ptr<VOKFile>&, Outcome&, const std::string&)> start;
  } cases[] = {
      {"queued get",
       200,
       {},
       content,
       [](const auto& f, Outcome& o, const std::string&) {
         f->getWithDataCallback(o.data(), o.progress());
       }},
      {"queued ranged get",
       206,
       {{"Content-Range", "bytes 0-99/65536"}},
       content.substr(0, 100),
       [](const auto& f, Outcome& o, const std::string&) {
         f->setRangeFrom(0, 99);
         f->getWithDataCallback(o.data(), o.progress());
       }},
      {"queued downloadTo",
       200,
       {},
       content,
       [](const auto& f, Outcome& o, const std::string& target) {
         f->downloadTo(target, o.done(), o.progress());
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "chunked-" + std::to_string(++n);
    Fault fault;
    fault.kind = FaultKind::Scripted;
    fault.method = "GET";
    fault.targetPattern = "^/" + key + "$";
    fault.scripted.status = c.status;
    fault.scripted.headers = c.headers;
    fault.scripted.body = c.body;
    fault.scripted.chunked = true;
    emulator().addFault(fault);
    auto file = VOKFile::initWithBucket(bucket, key);
    file->setClient(client);
    Outcome o;
    const std::string target = (dir.path() / key).string();
    c.start(file, o, target);
    ASSERT_TRUE(o.wait());
    ASSERT_TRUE(drained(client->queue()));
    const auto s = o.state();
    EXPECT_EQ(s.outcomes, 1);
    EXPECT_TRUE(s.ok) << describe(s.error);
    if (s.body) {
      EXPECT_EQ(s.body->str(), c.body);
    }
    expectFinite(s);
    expectSaneProgress(s);
  }
}

// The kept-alive connection dies once the whole body is out: libcurl
// rewinds the body and sends it again on a new connection, inside the one
// attempt of the queued upload. Progress must not start over from zero.
TEST_F(Progress, UploadResentByLibcurlNeverGoesDown) {
  // One worker, so the upload meets the connection the get left alive.
  client->queue()->setMaxConcurrentOperationCount(1);
  emulator().putObject(bucketName, "warm", "x");
  Outcome warm;
  auto first = VOKData::initWithBucket(bucket, "warm");
  first->setClient(client);
  first->getWithDataCallback(warm.data(), nullptr);
  ASSERT_TRUE(warm.wait());
  ASSERT_TRUE(warm.state().ok);

  Fault fault;
  fault.kind = FaultKind::ResetBeforeReply;
  fault.method = "PUT";
  fault.targetPattern = "^/resent$";
  emulator().addFault(fault);
  const std::string content = patterned(1 << 20, 5);
  auto data = VOKData::initWithBucket(bucket, "resent");
  data->setClient(client);
  data->setData(VOKBuffer::make(content), "application/octet-stream");
  Outcome o;
  data->uploadWithUploadCallback(o.done(), o.progress());
  ASSERT_TRUE(o.wait());
  ASSERT_TRUE(drained(client->queue()));
  const auto s = o.state();
  EXPECT_EQ(s.outcomes, 1);
  const auto puts = waitForEntries(2, [](const auto& e) { return e.target == "/resent"; });
  ASSERT_EQ(puts.size(), 2u) << "libcurl did not resend: the case did not arise";
  EXPECT_TRUE(s.ok) << describe(s.error);
  expectFinite(s);
  expectSaneProgress(s);
  ASSERT_FALSE(s.progress.empty());
  EXPECT_EQ(s.progress.back(), 1.0f);
}

}  // namespace
