// Transport errors say what happened, not what libcurl's code happens to be
// called: oversized reply heads, and bodies that do not fit in memory.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "MisbehavingServer.h"
#include "TestSupport.h"
#include "platform/http/HTTPClient.h"
#include "platform/http/VOKURLConnection.h"
#include "platform/loop/RunLoop.h"
#include "vok/VOKConstants.h"

using vok::platform::RunLoop;
using namespace vok::test;

namespace {

// Keeps the outcome; its data event can be told to run out of memory.
class Outcome : public VOKURLConnectionDelegate {
 public:
  explicit Outcome(bool exhaustOnData = false) : exhaustOnData_(exhaustOnData) {}
  VOKErrorPtr error;
  bool finished = false;
  void didReceiveResponse(VOKURLConnection&, VOKHTTPResponsePtr) override {}
  void didReceiveData(VOKURLConnection&, std::span<const std::uint8_t>) override {
    // Thrown from inside the event, this takes the place of a delegate that cannot store the
    // chunk, without using up real memory.
    if (exhaustOnData_) throw std::bad_alloc();
  }
  void didSendBodyData(VOKURLConnection&, std::int64_t, std::int64_t, std::int64_t) override {}
  void connectionDidFinishLoading(VOKURLConnection&) override { finished = true; }
  void didFailWithError(VOKURLConnection&, VOKErrorPtr e) override { error = std::move(e); }

 private:
  bool exhaustOnData_;
};

// Returns null when the transfer finished and otherwise the error it failed with. The outcome is
// read right after run(), so this relies on the loop not returning while the transfer is pending.
VOKErrorPtr getOnLoop(const std::string& url, bool exhaustOnData = false) {
  auto outcome = std::make_shared<Outcome>(exhaustOnData);
  auto connection = VOKURLConnection::initWithRequest(makeRequest("GET", url), outcome, true);
  RunLoop::current().run();
  return outcome->finished ? nullptr : outcome->error;
}

// The returned body is ignored; success or failure is judged by the error alone, as in getOnLoop.
VOKErrorPtr getBlocking(const std::string& url) {
  VOKHTTPResponsePtr response;
  VOKErrorPtr error;
  vok::platform::sendSynchronousRequest(makeRequest("GET", url), response, error);
  return error;
}

std::string messageOf(const VOKErrorPtr& error) {
  // at() throws if an error carries no message, which fails the test. The fallback text lets a
  // null error be printed.
  return error ? error->details().at(ERROR_MESSAGE) : std::string("(no error)");
}

TEST(ErrorText, AnOversizedReplyHeadIsReportedAsSuch) {
  struct Case {
    const char* label;
    std::string head;
  };
  // Eight lines of 50 KiB make 400 KiB in total while each is a quarter of the single long line,
  // so this case is about the sum and the other about one line.
  std::string manyLines;
  for (int i = 0; i < 8; ++i)
    manyLines += "X-Filler-" + std::to_string(i) + ": " + std::string(50 << 10, 'f') + "\r\n";
  const Case cases[] = {
      {"one header line of 200 KiB", "X-Huge: " + std::string(200 << 10, 'h') + "\r\n"},
      {"eight lines of 50 KiB", manyLines},
  };
  MisbehavingServer server;
  for (const Case& c : cases) {
    // The reply is well formed and has an empty body, so the size of its head is the only thing to
    // object to.
    server.setReply("/head", reply("HTTP/1.1 200 OK\r\n" + c.head + "Content-Length: 0\r\n\r\n"));
    // The loop and the blocking call must report the same domain, code and text.
    for (bool onLoop : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (onLoop ? ", on the loop" : ", blocking"));
      const auto error = onLoop ? getOnLoop(server.url("/head")) : getBlocking(server.url("/head"));
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->domain(), VOK_TRANSPORT_ERROR_DOMAIN);
      EXPECT_EQ(error->code(), 8);  // CURLE_WEIRD_SERVER_REPLY
      EXPECT_NE(messageOf(error).find("header section is too large"), std::string::npos)
          << messageOf(error);
      EXPECT_EQ(messageOf(error).find("Out of memory"), std::string::npos) << messageOf(error);
    }
  }
}

TEST(ErrorText, ABodyThatDoesNotFitInMemoryIsReportedAsSuch) {
  MisbehavingServer server;
  // The length matches the five bytes sent, so the failure can come only from the delegate's
  // exception.
  server.setReply("/body", reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
  const auto error = getOnLoop(server.url("/body"), true);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), VOK_TRANSPORT_ERROR_DOMAIN);
  EXPECT_EQ(error->code(), 27);  // CURLE_OUT_OF_MEMORY
  EXPECT_NE(messageOf(error).find("the reply body did not fit in memory"), std::string::npos)
      << messageOf(error);
  // The exception must be reported as lack of memory, not as some callback that threw.
  EXPECT_EQ(messageOf(error).find("threw"), std::string::npos) << messageOf(error);
}

}  // namespace
