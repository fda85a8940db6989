// The blocking executors against the emulator.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "vok/VOKConstants.h"
#include "vok/VOKTool.h"

using vok::emulator::FaultKind;
using namespace vok::test;

namespace {

// Sends blocking GET and HEAD requests to the emulator and checks the three things each call
// yields: the returned body or headers, the response and the error. A test first stores an object
// or adds a fault, then calls get() or head(), which write the fixture's response and error for
// the test to read. Below 400 the error stays null, from 400 up a service error comes along with
// the body or headers, and a transport failure returns nothing. The last test calls the printing
// helper directly with a reply made by hand.
constexpr const char* kBucket = "execute";
// The escaped ampersand tells the two results apart: the returned body keeps it as sent, the
// parsed details hold a plain one.
const std::string kTwoChildDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Error><Code>NoSuchKey</Code><Message>The key &amp; its data are gone.</Message></Error>";

// Has to be called before the request it is meant for. The reply comes from the fault, so the
// requested key need not be stored.
void script(int status, std::string body, std::string method = "GET") {
  auto fault = makeFault(FaultKind::Scripted, std::move(method));
  fault.scripted.status = status;
  fault.scripted.body = std::move(body);
  emulator().addFault(fault);
}

class Execute : public ::testing::Test {
 protected:
  void SetUp() override { resetEmulator(); }

  // Both out members are cleared first, so what a test reads afterwards stems from this call and
  // not from an earlier one.
  VOKBufferPtr get(const std::string& key, const std::string& bucket = kBucket) {
    response = nullptr;
    error = nullptr;
    return VOKTool::executeHttpRequest(makeRequest("GET", objectURL(bucket, key)), response, error);
  }
  std::optional<VOKStringMap> head(const std::string& key, const std::string& bucket = kBucket) {
    response = nullptr;
    error = nullptr;
    return VOKTool::executeHttpHeadRequest(makeRequest("HEAD", objectURL(bucket, key)), response,
                                           error);
  }

  VOKHTTPResponsePtr response;
  VOKErrorPtr error;
};

TEST_F(Execute, StatusesBelow400AreSuccessEvenWithAnEmptyBody) {
  emulator().putObject(kBucket, "empty", "");
  auto body = get("empty");
  // A stored empty object gives a non-null, empty buffer; null is what a transport failure
  // returns.
  ASSERT_NE(body, nullptr);
  EXPECT_TRUE(body->empty());
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(response->statusCode(), 200);

  // 399 is the last status that counts as success.
  script(399, "odd");
  body = get("odd");
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(response->statusCode(), 399);
  EXPECT_EQ(body->str(), "odd");
}

TEST_F(Execute, AnErrorReplyGivesTheServiceErrorAndStillTheBody) {
  auto fault = makeFault(FaultKind::ErrorStatus, "GET");
  fault.status = 400;
  fault.errorCode = "InvalidArgument";
  emulator().addFault(fault);
  auto body = get("bad");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), VOK_SERVICE_ERROR_DOMAIN);
  EXPECT_EQ(error->code(), 400);
  EXPECT_EQ(error->details().at("Code"), "InvalidArgument");
  ASSERT_NE(body, nullptr);
  EXPECT_NE(body->str().find("<Error>"), std::string::npos);

  script(404, kTwoChildDocument);
  body = get("gone");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(body->str(), kTwoChildDocument);
  EXPECT_EQ(error->code(), 404);
  // Comparing the whole map also proves that the enclosing Error element adds no entry of its own.
  EXPECT_EQ(error->details(),
            (VOKStringMap{{"Code", "NoSuchKey"}, {"Message", "The key & its data are gone."}}));
}

TEST_F(Execute, HeadErrorsReturnTheHeadersAndAnErrorWithoutEntries) {
  // The fault answers the first pass with 403; the second pass gets the emulator's own 404, as the
  // object was not stored.
  auto forbidden = makeFault(FaultKind::ErrorStatus, "HEAD");
  forbidden.status = 403;
  emulator().addFault(forbidden);
  for (std::int64_t status : {403, 404}) {
    auto headers = head("no-such-object");
    ASSERT_TRUE(headers) << status;
    ASSERT_NE(error, nullptr) << status;
    EXPECT_EQ(error->domain(), VOK_SERVICE_ERROR_DOMAIN);
    EXPECT_EQ(error->code(), status);
    // A reply to HEAD carries no body, so there is no error document to take entries from.
    EXPECT_TRUE(error->details().empty()) << status;
    EXPECT_EQ(*headers, response->allHeaderFields());
  }
}

TEST_F(Execute, WritesItsLinesOnlyWhileLoggingIsOn) {
  emulator().putObject(kBucket, "hello", "hello");
  // The explicit length keeps the trailing zero byte, and 0xFF cannot occur in UTF-8, so the log
  // shows a byte count instead.
  emulator().putObject(kBucket, "binary", std::string("\xFF\xFE\x00", 3));
  {
    // The sink is installed but logging is off. The scope removes this capture before the next one
    // sets its own sink.
    LogCapture off(false);
    get("hello");
    EXPECT_TRUE(off.lines().empty());
  }
  LogCapture log;
  get("hello");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "VOK_DEBUG: statusCode_executeHttpRequest is :200",
                             "VOK_DEBUG: responseData_executeHttpRequest is :hello",
                             "VOK_DEBUG: data length_executeHttpRequest is :5",
                         }));
  get("binary");
  EXPECT_TRUE(log.contains("VOK_DEBUG: responseData_executeHttpRequest is :<3 bytes, not UTF-8>"));
  script(404, kTwoChildDocument);
  get("gone");
  EXPECT_TRUE(log.contains("VOK_DEBUG: stttttt--------: 404"));
}

TEST_F(Execute, ATransportFailureLeavesTheTransportErrorAndReturnsNothing) {
  LogCapture log;
  emulator().addFault(makeFault(FaultKind::ResetBeforeReply));
  EXPECT_EQ(get("reset", freshBucket()), nullptr);
  EXPECT_EQ(response, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), VOK_TRANSPORT_ERROR_DOMAIN);
  // Without a response the status is logged as 0.
  EXPECT_TRUE(log.contains("VOK_DEBUG: statusCode_executeHttpRequest is :0"));
  EXPECT_TRUE(log.contains("VOK_DEBUG: there is error in executeHttpRequest"));

  emulator().addFault(makeFault(FaultKind::ResetBeforeReply, "HEAD"));
  EXPECT_FALSE(head("reset", freshBucket()));
  EXPECT_EQ(error->domain(), VOK_TRANSPORT_ERROR_DOMAIN);
}

TEST(PrintResponseCodeData, WritesWhateverTheSwitchSays) {
  LogCapture log(false);
  VOKTool::printResponseCodeData(std::make_shared<VOKHTTPResponse>(
                                     "u", 404, std::vector<std::pair<std::string, std::string>>{}),
                                 VOKBuffer::make("body"));
  // The text reaches the sink in one call, so its line breaks stay inside a single captured entry.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"\nresponse statusCode is 404\nresponse data is: \nbody"}));
}

}  // namespace
