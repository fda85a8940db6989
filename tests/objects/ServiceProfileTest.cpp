// The service profile of a client: the names an S3-style store uses for the
// copy source, the request id of an error reply and the access key of a
// signed URL. Everything else, signing included, is the same.
#include <gtest/gtest.h>

#include "ObjectTest.h"
#include "core/ServiceError.h"
#include "vok/VOKConstants.h"
#include "vok/VOKData.h"
#include "vok/VOKMeta.h"
#include "vok/VOKTool.h"

using vok::emulator::FaultKind;
using namespace vok::test;

namespace {

class ServiceProfile : public ObjectTest {};

TEST(ServiceProfileName, KnownNamesParseAndOthersAreRefusedWithAClearError) {
  const struct Case {
    std::string name;
    std::optional<VOKServiceProfile> profile;
  } cases[] = {{"vok", VOKServiceProfile::Vok},
               {"s3", VOKServiceProfile::S3},
               {"S3", std::nullopt},
               {"aws", std::nullopt},
               {"", std::nullopt},
               {"s3 ", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VOKErrorPtr error = std::make_shared<VOKError>("stale", 1);
    EXPECT_EQ(VOKClient::serviceProfileNamed(c.name, error), c.profile);
    if (c.profile) {
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(VOKClient::nameOfServiceProfile(*c.profile), c.name);
      continue;
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), VOK_CLIENT_ERROR_DOMAIN);
    EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_INVALID_ARGUMENT);
    EXPECT_NE(error->details().at(ERROR_MESSAGE).find("\"" + c.name + "\""), std::string::npos);
  }
  EXPECT_EQ(VOKClient::init()->serviceProfile(), VOKServiceProfile::Vok);
}

TEST_F(ServiceProfile, EachProfileNamesTheCopySourceAndTheSignedURLsKeyItsOwnWay) {
  const struct Case {
    VOKServiceProfile profile;
    std::string copySource, otherCopySource, requestId, accessKey;
  } cases[] = {
      {VOKServiceProfile::Vok, "x-vok-copy-source", "x-amz-copy-source", "x-vok-request-id",
       "?VOKAccessKeyId="},
      {VOKServiceProfile::S3, "x-amz-copy-source", "x-vok-copy-source", "x-amz-request-id",
       "?AWSAccessKeyId="},
  };
  auto bucket = privateBucket("profiles");
  for (const Case& c : cases) {
    SCOPED_TRACE(VOKClient::nameOfServiceProfile(c.profile));
    resetEmulator();
    auto client = VOKClient::init();
    client->setServiceProfile(c.profile);
    // A key of its own each: the emulator journals a request late.
    const std::string key = "copy-" + VOKClient::nameOfServiceProfile(c.profile);
    auto data = VOKData::initWithBucket(bucket, key);
    data->setClient(client);
    VOKErrorPtr error;
    data->copyFromBucket("profiles", "src key", error);
    const auto copies = waitForEntries("profiles", "/" + key);
    ASSERT_FALSE(copies.empty());
    EXPECT_EQ(copies.front().header(c.copySource), "/profiles/src%20key");
    EXPECT_FALSE(copies.front().hasHeader(c.otherCopySource));
    const auto url = data->getResourceURL(kAccessKeyId, 60);
    ASSERT_TRUE(url);
    EXPECT_NE(url->find(c.accessKey + std::string(kAccessKeyId) + "&Expires="), std::string::npos)
        << *url;
  }
}

// A reply without a body names its request by the profile's header; an
// error document names it in its own RequestId element under both.
TEST(ServiceProfileError, ABodylessReplyTakesTheRequestIdFromTheProfilesHeader) {
  auto reply = std::make_shared<VOKHTTPResponse>(
      "http://b.localhost/k", 404,
      std::vector<std::pair<std::string, std::string>>{{"x-vok-request-id", "VOK-ID"},
                                                       {"x-amz-request-id", "AMZ-ID"}});
  const auto vok = vok::core::serviceError(reply, nullptr, VOKServiceProfile::Vok);
  const auto s3 = vok::core::serviceError(reply, nullptr, VOKServiceProfile::S3);
  ASSERT_TRUE(vok && s3);
  EXPECT_EQ(vok->details().at(REQUEST_ID), "VOK-ID");
  EXPECT_EQ(s3->details().at(REQUEST_ID), "AMZ-ID");
  EXPECT_EQ(VOKTool::buildErrorFromResponse(reply, nullptr)->details().at(REQUEST_ID), "VOK-ID");
  const auto document =
      VOKBuffer::make("<Error><Code>NoSuchKey</Code><RequestId>DOC-ID</RequestId></Error>");
  EXPECT_EQ(
      vok::core::serviceError(reply, document, VOKServiceProfile::S3)->details().at(REQUEST_ID),
      "DOC-ID");
}

// A body without an error document (a HEAD reply's empty one, a proxy's
// page, XML of another kind) gives no details under this service's profile;
// under the S3-style one its request is still named, by x-amz-request-id.
TEST(ServiceProfileError, ABodyWithoutAnErrorDocumentNamesItsRequestOnlyUnderS3) {
  auto reply = std::make_shared<VOKHTTPResponse>(
      "http://b.localhost/k", 403,
      std::vector<std::pair<std::string, std::string>>{{"x-vok-request-id", "VOK-ID"},
                                                       {"X-Amz-Request-Id", "AMZ-ID"}});
  auto bare = std::make_shared<VOKHTTPResponse>("http://b.localhost/k", 403,
                                                std::vector<std::pair<std::string, std::string>>{});
  const VOKStringMap none, named{{REQUEST_ID, "AMZ-ID"}};
  const struct Case {
    std::string name;
    std::string body;
    VOKHTTPResponsePtr reply;
    VOKStringMap vok, s3;
  } cases[] = {
      {"empty", "", reply, none, named},
      {"not XML", "<html>403 Forbidden</html", reply, none, named},
      {"another document", "<Other><RequestId>X</RequestId></Other>", reply, none, named},
      {"no request-id header", "", bare, none, none},
      {"error document",
       "<Error><Code>AccessDenied</Code></Error>",
       reply,
       {{"Code", "AccessDenied"}},
       {{"Code", "AccessDenied"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = VOKBuffer::make(c.body);
    EXPECT_EQ(vok::core::serviceError(c.reply, body, VOKServiceProfile::Vok)->details(), c.vok);
    EXPECT_EQ(vok::core::serviceError(c.reply, body, VOKServiceProfile::S3)->details(), c.s3);
    EXPECT_EQ(VOKTool::buildErrorFromResponse(c.reply, body)->details(), c.vok);
  }
}

// The same through a HEAD sent to the emulator, blocking and queued: the
// metadata of a missing object under each profile.
TEST_F(ServiceProfile, AMissingObjectsMetadataErrorNamesTheRequestOnlyUnderS3) {
  const struct Case {
    VOKServiceProfile profile;
    VOKStringMap details;
  } cases[] = {{VOKServiceProfile::Vok, {}}, {VOKServiceProfile::S3, {{REQUEST_ID, "AMZ-4711"}}}};
  auto bucket = privateBucket("profiles");
  for (const Case& c : cases) {
    SCOPED_TRACE(VOKClient::nameOfServiceProfile(c.profile));
    resetEmulator();
    auto fault = makeFault(FaultKind::Scripted, "HEAD");
    fault.count = 2;
    fault.scripted.status = 404;
    fault.scripted.headers = {{"x-vok-request-id", "VOK-4711"}, {"x-amz-request-id", "AMZ-4711"}};
    emulator().addFault(fault);
    auto client = VOKClient::init();
    client->setServiceProfile(c.profile);
    auto meta = VOKMeta::initWithBucket(bucket, "missing");
    meta->setClient(client);
    VOKErrorPtr error;
    EXPECT_FALSE(meta->getMeta(error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), 404);
    EXPECT_EQ(error->details(), c.details);
    Outcome queued;
    meta->getWithMetaCallback(queued.meta());
    ASSERT_TRUE(queued.wait());
    ASSERT_NE(queued.error(), nullptr);
    EXPECT_EQ(queued.error()->code(), 404);
    EXPECT_EQ(queued.error()->details(), c.details);
  }
}

}  // namespace
