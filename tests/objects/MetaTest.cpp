// Object metadata: the HEAD reply's headers, blocking (one attempt) and
// queued.
#include "vok/VOKMeta.h"

#include <gtest/gtest.h>

#include "ObjectTest.h"

using vok::emulator::FaultKind;
using namespace vok::test;

namespace {

// Each test starts from a reset emulator and ends by draining the shared client's queue. That
// drain doesn't reach a client a test makes for itself, so such a test has to wait on its own
// Outcome before it returns.
class Meta : public ObjectTest {};

// Names are compared without regard to case, as HTTP header names are, and the first match wins.
// The nullopt result keeps an absent header apart from one that is present with no value.
std::optional<std::string> headerOf(const VOKStringMap& headers, const std::string& name) {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

TEST_F(Meta, AnExistingObjectGivesItsReplyHeadersInBothForms) {
  emulator().putObject("meta-private", "obj", std::string(1234, 'm'), "text/plain",
                       {{"x-vok-meta-owner", "Ann"}});
  auto meta = VOKMeta::initWithBucket(privateBucket("meta-private"), "obj");
  VOKErrorPtr error;
  const auto blocking = meta->getMeta(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  Outcome queued;
  meta->getWithMetaCallback(queued.meta());
  ASSERT_TRUE(queued.wait());
  EXPECT_EQ(queued.error(), nullptr) << describe(queued.error());
  // Outcome stores the id of the thread that ran the callback, so this shows that the queued form
  // doesn't call back on the thread that asked.
  EXPECT_NE(queued.thread(), std::this_thread::get_id());

  for (const auto& headers : {blocking, queued.headers()}) {
    ASSERT_TRUE(headers);
    // A HEAD reply carries no body, so 1234 can only come from the header describing the stored
    // object.
    EXPECT_EQ(headerOf(*headers, "Content-Length"), "1234");
    EXPECT_EQ(headerOf(*headers, "x-vok-meta-owner"), "Ann");
    EXPECT_TRUE(headerOf(*headers, "x-vok-request-id"));
  }
  // The emulator records a request after its reply went out, so both callers may be done before
  // the second entry exists. Waiting for two and then checking for exactly two also catches an
  // extra request recorded by then.
  const auto journal = waitForEntries("meta-private", "/obj", 2);
  ASSERT_EQ(journal.size(), 2u);
  for (const auto& entry : journal) {
    EXPECT_EQ(entry.method, "HEAD");
    EXPECT_EQ(entry.status, 200);
    EXPECT_FALSE(entry.hasHeader("Range"));
    EXPECT_FALSE(entry.hasHeader("Content-Md5"));
  }
}

// Both forms take the handle's own client: its addressing style, and its
// queue for the queued form.
TEST_F(Meta, AHandleOnAPathStyleClientNamesTheBucketInThePath) {
  emulator().putObject("meta-path", "dir/obj", "abc");
  auto client = VOKClient::init();
  client->setPathStyle(true);
  auto meta = VOKMeta::initWithBucket(privateBucket("meta-path"), "dir/obj");
  // The client has to be set before either call below, since both take their addressing style from
  // it.
  meta->setClient(client);
  VOKErrorPtr error;
  const auto blocking = meta->getMeta(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  Outcome queued;
  meta->getWithMetaCallback(queued.meta());
  ASSERT_TRUE(queued.wait());
  ASSERT_EQ(queued.error(), nullptr) << describe(queued.error());
  for (const auto& headers : {blocking, queued.headers()}) {
    ASSERT_TRUE(headers);
    EXPECT_EQ(headerOf(*headers, "Content-Length"), "3");
  }
  ASSERT_TRUE(emulator().waitForJournal(2, kWait));
  std::size_t seen = 0;
  for (const auto& entry : emulator().journal()) {
    // entriesFor() matches on a Host that starts with the bucket, which a path-style request
    // doesn't have, so these entries are picked by target instead.
    if (entry.target != "/meta-path/dir/obj") continue;
    ++seen;
    EXPECT_EQ(entry.method, "HEAD");
    EXPECT_EQ(entry.header("Host"), emulatorHostId());
    EXPECT_EQ(entry.status, 200);
  }
  EXPECT_EQ(seen, 2u);
}

TEST_F(Meta, AMissingObjectGivesNothingAndA404) {
  auto meta = VOKMeta::initWithBucket(privateBucket("meta-private"), "missing");
  VOKErrorPtr error;
  EXPECT_FALSE(meta->getMeta(error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), "vokException");
  EXPECT_EQ(error->code(), 404);

  Outcome queued;
  meta->getWithMetaCallback(queued.meta());
  ASSERT_TRUE(queued.wait());
  EXPECT_FALSE(queued.headers());
  ASSERT_NE(queued.error(), nullptr);
  EXPECT_EQ(queued.error()->code(), 404);
  // The count is read only after the queue has run dry; read earlier, it could miss a second
  // callback still to come.
  ASSERT_TRUE(drainQueue());
  EXPECT_EQ(queued.calls(), 1);
}

TEST_F(Meta, TheBlockingFormMakesOneAttempt) {
  emulator().putObject("meta-once", "obj", "x");
  auto fault = makeFault(FaultKind::ErrorStatus, "HEAD");
  fault.status = 500;
  emulator().addFault(fault);
  VOKErrorPtr error;
  EXPECT_FALSE(VOKMeta::initWithBucket(privateBucket("meta-once"), "obj")->getMeta(error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 500);
  // The wait ends at the first entry, and the size check then fails if a second attempt has been
  // recorded as well.
  EXPECT_EQ(waitForEntries("meta-once").size(), 1u);
}

TEST_F(Meta, ATransportFailureReachesTheCaller) {
  // A bucket no connection was kept alive for: libcurl would quietly resend
  // on a reused connection that died.
  const std::string name = freshBucket();
  emulator().putObject(name, "obj", "x");
  // The connection is reset before any status arrives, so the error carries the transport domain
  // and not the one a 404 reply gives.
  emulator().addFault(makeFault(FaultKind::ResetBeforeReply, "HEAD"));
  Outcome queued;
  VOKMeta::initWithBucket(publicBucket(name), "obj")->getWithMetaCallback(queued.meta());
  ASSERT_TRUE(queued.wait());
  EXPECT_FALSE(queued.headers());
  ASSERT_NE(queued.error(), nullptr);
  EXPECT_EQ(queued.error()->domain(), VOK_TRANSPORT_ERROR_DOMAIN);

  // The blocking call gets its own new bucket and its own fault, so it can't reuse a connection or
  // a fault left by the queued call.
  const std::string other = freshBucket();
  emulator().putObject(other, "obj", "x");
  emulator().addFault(makeFault(FaultKind::ResetBeforeReply, "HEAD"));
  VOKErrorPtr error;
  EXPECT_FALSE(VOKMeta::initWithBucket(publicBucket(other), "obj")->getMeta(error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), VOK_TRANSPORT_ERROR_DOMAIN);
}

}  // namespace
