// The shared client, its defaults, and the snapshot a bucket takes of them.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "vok/VOKBucket.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKOperationQueue.h"

namespace {

// The barrier releases the threads together, so their calls to the accessor overlap as closely as
// possible.
TEST(Client, ConcurrentFirstCallsShareOneClient) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  // Sized before the threads start: each thread writes only its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<VOKClient*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = VOKClient::sharedInstanceManage().get();
    });
  }
  // Joining makes the threads' writes visible before the comparison.
  for (auto& t : threads) t.join();
  for (auto* client : seen) EXPECT_EQ(client, seen[0]);
  EXPECT_EQ(VOKClient::sharedInstanceManage().get(), seen[0]);
}

// Reads the client shared by the whole process, so it depends on other tests putting back the
// defaults they change.
TEST(Client, NewClientDefaults) {
  auto client = VOKClient::sharedInstanceManage();
  EXPECT_EQ(client->globalDefaultBucketAcl(), ACL_PRIVATE);
  EXPECT_FALSE(client->generateToken());
  // An assertion rather than an expectation, because the next line dereferences the queue.
  ASSERT_TRUE(client->queue());
  EXPECT_EQ(client->queue()->maxConcurrentOperationCount(), 5);
  EXPECT_FALSE(client->globalDefaultBucketHostId().empty());
  EXPECT_EQ(client->connectTimeout(), 30.0);
  EXPECT_EQ(client->stallTimeout(), 120.0);
  // The prefix, then at once the browser-style string of the probe.
  EXPECT_EQ(client->myAgent().rfind("ZORVA_VOK_IOS_Mozilla/5.0 (", 0), 0u) << client->myAgent();
  EXPECT_NE(client->myAgent().find("VOK/1.0"), std::string::npos);
  EXPECT_NE(client->myAgent().find("libcurl/"), std::string::npos);
  // With no generator set, the token is an empty string rather than an error.
  EXPECT_EQ(client->getToken("GET", "", "", "d", "", "/b/k"), "");
}

// Makes one bucket before the defaults change and one after, then checks that each holds the
// values in force when it was made.
TEST(Client, BucketsSnapshotTheDefaults) {
  auto client = VOKClient::sharedInstanceManage();
  const auto oldHost = client->globalDefaultBucketHostId();
  auto before = VOKBucket::initWithBucket("before");

  client->setGlobalDefaultBucketHostId("localhost:1234");
  client->setGlobalDefaultBucketAcl(ACL_PUBLIC_READ);
  client->setGenerateToken([](const std::string&, const std::string&, const std::string&,
                              const std::string&, const std::string&,
                              const std::string&) { return std::string("t"); });
  auto after = VOKBucket::initWithBucket("after");

  // The client has new defaults by now, so a bucket that looked them up on each call would fail
  // here.
  EXPECT_EQ(before->vokHostId(), oldHost);
  EXPECT_EQ(before->acl(), ACL_PRIVATE);
  EXPECT_FALSE(before->generateToken());
  EXPECT_EQ(after->bucketName(), "after");
  EXPECT_EQ(after->vokHostId(), "localhost:1234");
  EXPECT_EQ(after->acl(), ACL_PUBLIC_READ);
  ASSERT_TRUE(after->generateToken());

  // A bucket made before the generator was set gets one only from its own setter.
  before->setGenerateToken(after->generateToken());
  EXPECT_TRUE(before->generateToken());

  // The client outlives this test, so the host, ACL and generator are put back for tests that
  // expect the defaults.
  client->setGlobalDefaultBucketHostId(oldHost);
  client->setGlobalDefaultBucketAcl(ACL_PRIVATE);
  client->setGenerateToken(nullptr);
}

// Six different values make swapped or repeated arguments show up. The colons in the returned
// token check that it comes back whole.
TEST(Client, GetTokenPassesItsArgumentsInOrder) {
  auto client = VOKClient::sharedInstanceManage();
  std::vector<std::string> got;
  client->setGenerateToken([&](const std::string& a, const std::string& b, const std::string& c,
                               const std::string& d, const std::string& e, const std::string& f) {
    got = {a, b, c, d, e, f};
    return std::string("VOK id:sig:with:colons");
  });
  EXPECT_EQ(client->getToken("1", "2", "3", "4", "5", "6"), "VOK id:sig:with:colons");
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  // The generator refers to the local vector, so it must be removed before that vector goes out of
  // scope.
  client->setGenerateToken(nullptr);
}

}  // namespace
