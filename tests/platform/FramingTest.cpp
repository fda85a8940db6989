// Replies whose body framing contradicts itself: the transfer fails with a
// transport error and its connection is never used again.
#include <gtest/gtest.h>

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

class Outcome : public VOKURLConnectionDelegate {
 public:
  VOKErrorPtr error;
  bool finished = false;
  void didReceiveResponse(VOKURLConnection&, VOKHTTPResponsePtr) override {}
  void didReceiveData(VOKURLConnection&, std::span<const std::uint8_t>) override {}
  void didSendBodyData(VOKURLConnection&, std::int64_t, std::int64_t, std::int64_t) override {}
  void connectionDidFinishLoading(VOKURLConnection&) override { finished = true; }
  void didFailWithError(VOKURLConnection&, VOKErrorPtr e) override { error = std::move(e); }
};

// The error of one GET, or nullptr when it succeeded. A reply read by a
// wrong length would wait for bytes that never come: the stall limit ends
// that wait early.
VOKErrorPtr get(const std::string& url, bool onLoop) {
  const auto request = makeRequest("GET", url);
  const vok::platform::TransferLimits limits{30, 3, {}};
  if (!onLoop) {
    VOKHTTPResponsePtr response;
    VOKErrorPtr error;
    vok::platform::sendSynchronousRequest(request, response, error, limits);
    return error;
  }
  auto outcome = std::make_shared<Outcome>();
  auto connection = VOKURLConnection::initWithRequest(request, outcome, true, limits);
  RunLoop::current().run();
  return outcome->finished ? nullptr : outcome->error;
}

TEST(Framing, ConflictingContentLengthFailsAndTheConnectionIsNotReused) {
  struct Case {
    const char* label;
    std::string lengthHeaders;
  };
  const Case cases[] = {
      {"two different values", "Content-Length: 5\r\nContent-Length: 10\r\n"},
      {"a list of two values", "Content-Length: 5, 10\r\n"},
      {"a number and more", "Content-Length: 5x\r\n"},
      {"not a number", "Content-Length: abc\r\n"},
      {"beyond 64 bits", "Content-Length: 99999999999999999999\r\n"},
  };
  MisbehavingServer server;
  server.setReply("/ok", reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  for (bool onLoop : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (onLoop ? ", on the loop" : ", blocking"));
      server.setReply("/bad", reply("HTTP/1.1 200 OK\r\n" + c.lengthHeaders + "\r\nhello"));
      // A connection kept alive before: the bad reply comes on a reused one.
      ASSERT_EQ(get(server.url("/ok"), onLoop), nullptr);
      const VOKErrorPtr error = get(server.url("/bad"), onLoop);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->domain(), VOK_TRANSPORT_ERROR_DOMAIN);
      EXPECT_EQ(error->code(), 8);  // CURLE_WEIRD_SERVER_REPLY
      EXPECT_EQ(get(server.url("/ok"), onLoop), nullptr);
      const auto on = server.requestConnections();
      ASSERT_GE(on.size(), 3u);
      EXPECT_EQ(on[on.size() - 3], on[on.size() - 2])
          << "the bad reply came on a reused connection";
      EXPECT_NE(on[on.size() - 2], on.back()) << "the connection of a bad reply was used again";
    }
  }
}

}  // namespace
