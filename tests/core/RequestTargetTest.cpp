// A request never leaves for a host other than its bucket's: bucket names and
// host ids that would change the host, port or path are refused before
// anything is signed or sent.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "TestSupport.h"
#include "vok/VOKBucket.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKData.h"
#include "vok/VOKHTTPRequest.h"
#include "vok/VOKObject.h"
#include "vok/VOKRunLoop.h"
#include "vok/VOKTool.h"

using namespace vok::test;

namespace {

// Checks how a bucket name, a host id and the client's settings become a request's URL, and what
// happens when they cannot. Construction returns a request even then, but one with refusal() set
// and no token. Both ways of sending it, the direct executeHttpRequest and the driver on the run
// loop, turn that refusal into an error in the client domain. The tests that read the emulator's
// journal reset the emulator first, so that an empty journal proves nothing arrived.
TEST(RequestTarget, UnsafeBucketNamesAndHostIdsNeverReachTheWire) {
  resetEmulator();
  // The hostile-looking rows use the emulator's own port, so a request that did go astray would
  // show up in its journal.
  const std::string port = std::to_string(emulator().port());
  struct Case {
    std::string bucket;
    std::string hostId;
  };
  const Case cases[] = {
      {"x@127.0.0.1:" + port + "/", emulatorHostId()},
      {"a/b", emulatorHostId()},
      {"a?b", emulatorHostId()},
      {"a#b", emulatorHostId()},
      {"a b", emulatorHostId()},
      {"a:1", emulatorHostId()},
      {"", emulatorHostId()},
      {"..", emulatorHostId()},
      {".", emulatorHostId()},
      {"a..b", emulatorHostId()},
      {".a", emulatorHostId()},
      {"ok", "127.0.0.1:" + port + "/x"},
      {"ok", "user@127.0.0.1:" + port},
      {"ok", "127.0.0.1:" + port + "?"},
      {"ok", "localhost:99999"},
      {"ok", "localhost:"},
      {"ok", ""},
      {"ok", "local\r\nhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("bucket \"" + c.bucket + "\" host \"" + c.hostId + "\"");
    auto bucket = VOKBucket::initWithBucket(c.bucket);
    bucket->setVokHostId(c.hostId);
    // A private bucket asks for a token on GET, so a count of zero shows that the refusal comes
    // before signing.
    bucket->setAcl(ACL_PRIVATE);
    std::atomic<int> tokens{0};
    bucket->setGenerateToken([&](const std::string&, const std::string&, const std::string&,
                                 const std::string&, const std::string&, const std::string&) {
      ++tokens;
      return std::string("VOK AKID:sig");
    });
    auto object = VOKObject::initWithBucket(bucket, "k");
    const auto request =
        object->constructRequestWithMethod("GET", "", "", std::nullopt, c.bucket, "k", nullptr);
    // This has to stop the test: a request without a refusal would really be sent by the call
    // below.
    ASSERT_TRUE(request.refusal());
    EXPECT_EQ(tokens.load(), 0);
    EXPECT_FALSE(request.valueForHTTPHeaderField(HTTP_HEADER_FIELD_AUTH));

    VOKHTTPResponsePtr response;
    VOKErrorPtr error;
    // No reply exists, so the response stays unset and the error has to explain itself through a
    // message that is not empty.
    EXPECT_FALSE(VOKTool::executeHttpRequest(request, response, error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), VOK_CLIENT_ERROR_DOMAIN);
    EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_INVALID_ARGUMENT);
    EXPECT_FALSE(error->details().at(ERROR_MESSAGE).empty());
    EXPECT_FALSE(response);
  }
  EXPECT_TRUE(emulator().journal().empty());
}

TEST(RequestTarget, TheDriverFailsARefusedRequestWithoutSendingIt) {
  resetEmulator();
  auto bucket = VOKBucket::initWithBucket("x@127.0.0.1:" + std::to_string(emulator().port()) + "/");
  bucket->setVokHostId(emulatorHostId());
  auto object = VOKObject::initWithBucket(bucket, "k");
  const auto request = object->constructRequestWithMethod("GET", "", "", std::nullopt,
                                                          bucket->bucketName(), "k", nullptr);
  VOKErrorPtr failure;
  int outcomes = 0;
  // The callback must run exactly once, with an error and no data. It writes to locals by
  // reference, so they have to outlive the run loop below.
  auto driver = VOKHTTPRequest::initWithGetProgress(nullptr, [&](VOKBufferPtr data, VOKErrorPtr e) {
    ++outcomes;
    EXPECT_FALSE(data);
    failure = e;
  });
  driver->runWithProgress(request);
  // The results are read only after the loop has run, so it does not matter at which point the
  // callback is made.
  VOKRunLoop::currentRunLoop()->run();
  EXPECT_EQ(outcomes, 1);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->domain(), VOK_CLIENT_ERROR_DOMAIN);
  EXPECT_TRUE(emulator().journal().empty());
}

// Hyphens, single inner dots, upper case letters, hosts without a port and bracketed IPv6
// addresses pass. The URL keeps the name as given: B1 is not turned into lower case.
TEST(RequestTarget, HostLabelsAndHostIdFormsThatAreAccepted) {
  const std::pair<const char*, const char*> cases[] = {
      {"photos", "localhost:8080"},
      {"my-bucket.v2", "vok-cn-east-1.zorva.com"},
      {"B1", "127.0.0.1"},
      {"b", "[::1]:9000"},
  };
  for (const auto& [name, host] : cases) {
    SCOPED_TRACE(std::string(name) + " " + host);
    auto bucket = VOKBucket::initWithBucket(name);
    bucket->setVokHostId(host);
    bucket->setAcl(ACL_PUBLIC_READ_WRITE);
    auto object = VOKObject::initWithBucket(bucket, "a?uploads");
    const auto request = object->constructRequestWithMethod("POST", "", "", std::nullopt, name,
                                                            "a?uploads", nullptr);
    EXPECT_FALSE(request.refusal());
    EXPECT_EQ(request.URL(), std::string("http://") + name + "." + host + "/a?uploads");
  }
}

// Scheme and addressing style change the URL only. With path style the bucket moves from the host
// into the path, yet the signed resource stays /photos/a/b.txt, so a signature does not depend on
// either setting.
TEST(RequestTarget, SchemeAndAddressingStyleComeFromTheClient) {
  auto bucket = VOKBucket::initWithBucket("photos");
  bucket->setVokHostId("localhost:9");
  bucket->setAcl(ACL_PRIVATE);
  std::string resource;
  bucket->setGenerateToken([&](const std::string&, const std::string&, const std::string&,
                               const std::string&, const std::string&, const std::string& r) {
    resource = r;
    return std::string("VOK AKID:sig");
  });
  // A client of its own: the shared one's settings stay as they are.
  auto client = VOKClient::init();
  auto object = VOKData::initWithBucket(bucket, "a/b.txt");
  object->setClient(client);
  struct Case {
    bool https, pathStyle;
    const char* url;
  };
  const Case cases[] = {
      {false, false, "http://photos.localhost:9/a/b.txt"},
      {true, false, "https://photos.localhost:9/a/b.txt"},
      {false, true, "http://localhost:9/photos/a/b.txt"},
      {true, true, "https://localhost:9/photos/a/b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The settings change after the client was given to the handle, so each row also shows that
    // the handle reads them when it builds a request.
    client->setUseHTTPS(c.https);
    client->setPathStyle(c.pathStyle);
    const auto request = object->constructRequestWithMethod("GET", "", "", std::nullopt, "photos",
                                                            "a/b.txt", nullptr);
    EXPECT_EQ(request.URL(), c.url);
    EXPECT_EQ(resource, "/photos/a/b.txt");
    // The plain resource URL is compared under public read. The level then returns to private so
    // that the next row's request is signed and fills resource again.
    bucket->setAcl(ACL_PUBLIC_READ);
    EXPECT_EQ(object->getResourceURL(), c.url);
    bucket->setAcl(ACL_PRIVATE);
  }
  EXPECT_EQ(VOKClient::sharedInstanceManage()->useHTTPS(), false);
}

// No client is set on this handle, so the shared client's agent and timeouts are the ones expected
// on the request.
TEST(RequestTarget, RequestsCarryTheSettingsOfTheirHandlesClient) {
  auto bucket = VOKBucket::initWithBucket("photos");
  bucket->setVokHostId("localhost:9");
  auto object = VOKObject::initWithBucket(bucket, "k");
  auto shared = VOKClient::sharedInstanceManage();
  const auto request =
      object->constructRequestWithMethod("GET", "", "", std::nullopt, "photos", "k", nullptr);
  EXPECT_EQ(request.valueForHTTPHeaderField(HTTP_HEADER_FIELD_USER_AGENT), shared->myAgent());
  EXPECT_EQ(request.connectTimeout(), shared->connectTimeout());
  EXPECT_EQ(request.stallTimeout(), shared->stallTimeout());
}

}  // namespace
