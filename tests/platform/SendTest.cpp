// The blocking send against the in-process emulator.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

#include "TestSupport.h"
#include "emulator/Md5.h"
#include "platform/http/HTTPClient.h"
#include "vok/VOKConstants.h"

using vok::emulator::FaultKind;
using vok::emulator::JournalEntry;
using vok::platform::sendSynchronousRequest;
using vok::platform::TransferLimits;
using namespace vok::test;

namespace {

constexpr const char* kBucket = "send";

struct Sent {
  VOKBufferPtr body;
  VOKHTTPResponsePtr response;
  VOKErrorPtr error;
};

// The response and error come back through out parameters; both start null, so a test can tell
// which of them the call has set.
Sent send(const VOKURLRequest& request, TransferLimits limits = {}) {
  Sent s;
  s.body = sendSynchronousRequest(request, s.response, s.error, limits);
  return s;
}

// A transport failure gives neither body nor response, only an error in the transport domain with
// a message. The ASSERT leaves just this helper, so a caller that goes on to use s.error must
// check it itself.
void expectTransportError(const Sent& s, long code, const std::string& label) {
  EXPECT_EQ(s.body, nullptr) << label;
  EXPECT_EQ(s.response, nullptr) << label;
  ASSERT_NE(s.error, nullptr) << label;
  EXPECT_EQ(s.error->domain(), VOK_TRANSPORT_ERROR_DOMAIN) << label;
  EXPECT_EQ(s.error->code(), code) << label;
  EXPECT_FALSE(s.error->details().at(ERROR_MESSAGE).empty()) << label;
}

// The journal entry of the only request made since the journal was cleared.
JournalEntry onlyEntry() {
  // Waits for the entry first, then insists on exactly one, so an extra request such as a retry or
  // a followed redirect fails here too.
  auto& e = emulator();
  EXPECT_TRUE(e.waitForJournal(1, kWait));
  auto journal = e.journal();
  EXPECT_EQ(journal.size(), 1u);
  // front() on an empty vector is undefined, so a missing entry yields a blank one and the
  // caller's checks fail normally.
  return journal.empty() ? JournalEntry{} : journal.front();
}

class Send : public ::testing::Test {
 protected:
  void SetUp() override { resetEmulator(); }
};

// Each case breaks one thing: URL cases keep the valid default header, and header cases use the
// valid URL ending in "k". The closing request shows that the failures came before sending, since
// the journal holds its entry alone.
TEST_F(Send, MalformedRequestsNeverReachTheWire) {
  struct Case {
    const char* label;
    std::string url;
    std::string headerName = "x-vok-meta-a";
    std::string headerValue = "v";
    long code = 3;  // CURLE_URL_MALFORMAT
  };
  const std::string base = objectURL(kBucket, "");
  // The NUL case gives its length, 3, explicitly; built from the plain literal, the string would
  // end at "v" and be a valid value.
  const Case cases[] = {
      {"blank in key", base + "a b"},
      {"non-ASCII byte in key", base + "caf\xC3\xA9"},
      {"control character in key", base + "a\tb"},
      {"fragment that would not be sent", base + "a#b"},
      {"no scheme", "send.localhost/a"},
      {"other scheme", "ftp://send.localhost/a", "x", "v", 1},  // CURLE_UNSUPPORTED_PROTOCOL
      {"CR LF in a value", base + "k", "x-vok-meta-a", "v\r\nInjected: yes", 43},
      {"LF in a value", base + "k", "x-vok-meta-a", "v\nx", 43},
      {"NUL in a value", base + "k", "x-vok-meta-a", std::string("v\0x", 3), 43},
      {"CR in a name", base + "k", "x-vok\r\nInjected", "v", 43},
      {"colon in a name", base + "k", "Injected: yes\r\nx", "v", 43},
      {"empty name", base + "k", "", "v", 43},
  };
  for (const Case& c : cases) {
    auto request = makeRequest("GET", c.url);
    request.setValue(c.headerValue, c.headerName);
    expectTransportError(send(request), c.code, c.label);
  }
  // A well-formed request afterwards is the only one the server has seen.
  emulator().putObject(kBucket, "k", "ok");
  EXPECT_NE(send(makeRequest("GET", objectURL(kBucket, "k"))).body, nullptr);
  EXPECT_EQ(onlyEntry().target, "/k");
}

// PUT and POST must announce a length even without a body, hence "0", while GET and DELETE
// announce none. The large body is 3 << 20 = 3145728 bytes.
TEST_F(Send, SendsExactlyTheHeadersAndFramingOfTheRequest) {
  struct Case {
    const char* method;
    std::size_t bodyBytes;
    const char* contentLength;  // expected on the wire, nullptr: none
  };
  // Above 1 MiB libcurl would otherwise ask for 100-continue.
  for (const Case& c : {Case{"PUT", 0, "0"}, Case{"POST", 0, "0"}, Case{"PUT", 3 << 20, "3145728"},
                        Case{"GET", 0, nullptr}, Case{"DELETE", 0, nullptr}}) {
    // onlyEntry accepts a single entry, so each round needs a cleared journal.
    resetEmulator();
    auto request = makeRequest(c.method, objectURL(kBucket, "framing"));
    request.setValue("", "x-vok-meta-empty");
    request.setValue("1", "x-vok-meta-one");
    std::string body(c.bodyBytes, 'b');
    if (c.bodyBytes > 0) request.setHTTPBody(VOKBuffer::make(body));
    auto sent = send(request);
    // The streamed text is evaluated only when the assertion fails, so description() is not called
    // on a null error.
    ASSERT_EQ(sent.error, nullptr) << c.method << " " << sent.error->description();
    const auto entry = onlyEntry();
    const std::string label = std::string(c.method) + " " + std::to_string(c.bodyBytes);
    EXPECT_EQ(entry.method, c.method) << label;
    EXPECT_FALSE(entry.hasHeader("Expect")) << label;
    EXPECT_FALSE(entry.hasHeader("Transfer-Encoding")) << label;
    // libcurl drops a header given as a name and colon with no value, so presence is checked apart
    // from the empty value.
    EXPECT_TRUE(entry.hasHeader("x-vok-meta-empty")) << label;
    EXPECT_EQ(entry.header("x-vok-meta-empty"), "") << label;
    if (c.contentLength != nullptr) {
      EXPECT_EQ(entry.header("Content-Length"), c.contentLength) << label;
    } else {
      EXPECT_FALSE(entry.hasHeader("Content-Length")) << label;
    }
    // libcurl adds a form Content-Type to a POST by itself, and the request never set one.
    EXPECT_FALSE(std::string(c.method) == "POST" && entry.hasHeader("Content-Type")) << label;
    EXPECT_EQ(entry.bodyLength, c.bodyBytes) << label;
    if (c.bodyBytes > 0) {
      EXPECT_EQ(entry.bodyMD5, vok::emulator::toHex(vok::emulator::Md5::of(body))) << label;
    }
  }
}

// libcurl by default folds "/../" and "/./" out of a path before sending, which would change the
// key asked for. A 302 counts as an ordinary reply: no error, its own body returned, and a single
// journal entry because Location is not fetched.
TEST_F(Send, SendsThePathAsBuiltAndFollowsNoRedirect) {
  auto redirect = makeFault(FaultKind::Scripted, "GET", "redirect");
  redirect.scripted.status = 302;
  redirect.scripted.headers = {{"Location", objectURL(kBucket, "other")}};
  redirect.scripted.body = "moved";
  emulator().addFault(redirect);
  auto sent = send(makeRequest("GET", objectURL(kBucket, "a/../b/./redirect")));
  ASSERT_EQ(sent.error, nullptr);
  EXPECT_EQ(sent.response->statusCode(), 302);
  EXPECT_EQ(sent.body->str(), "moved");
  EXPECT_EQ(onlyEntry().target, "/a/../b/./redirect");
}

// The reply announces 5000 bytes that never follow, so a client waiting for them would hang or
// have to drop the connection. The GET sharing its connection id shows that neither happened. The
// body is empty rather than null, as null marks a failure.
TEST_F(Send, HeadReadsNoBodyAndKeepsTheConnection) {
  emulator().putObject(kBucket, "head", std::string(5000, 'h'));
  auto head = send(makeRequest("HEAD", objectURL(kBucket, "head")));
  ASSERT_EQ(head.error, nullptr);
  EXPECT_EQ(head.response->statusCode(), 200);
  EXPECT_EQ(head.response->valueForHTTPHeaderField("content-LENGTH"), "5000");
  ASSERT_NE(head.body, nullptr);
  EXPECT_TRUE(head.body->empty());
  auto get = send(makeRequest("GET", objectURL(kBucket, "head")));
  ASSERT_EQ(get.error, nullptr);
  EXPECT_EQ(get.body->size(), 5000u);
  ASSERT_TRUE(emulator().waitForJournal(2, kWait));
  const auto journal = emulator().journal();
  EXPECT_EQ(journal[0].connectionId, journal[1].connectionId);
}

// Alternating GET and PUT also shows that a method or body left over from one request does not
// spoil the next on the same connection.
TEST_F(Send, RequestsOfOneThreadShareOneKeptAliveConnection) {
  emulator().putObject(kBucket, "alive", "x");
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    auto request = makeRequest(i % 2 == 0 ? "GET" : "PUT", objectURL(kBucket, "alive"));
    if (i % 2 == 1) request.setHTTPBody(VOKBuffer::make("y"));
    auto sent = send(request);
    ASSERT_EQ(sent.error, nullptr) << i;
  }
  ASSERT_TRUE(emulator().waitForJournal(kRequests, kWait));
  std::set<std::uint64_t> connections;
  for (const auto& entry : emulator().journal()) connections.insert(entry.connectionId);
  EXPECT_EQ(connections.size(), 1u);
}

// Binding to port 0 lets the system pick a free port, and getsockname reads back which one. The
// socket never listens and is closed at once, so connecting there is refused.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Covers failure before connecting, before the reply and in the middle of the body, then a normal
// download on the same thread.
TEST_F(Send, TransportFailuresBecomeTransportErrors) {
  emulator().putObject(kBucket, "big", std::string(1 << 20, 'z'));
  struct Case {
    const char* label;
    FaultKind kind;
    long code;
  };
  // 7 CURLE_COULDNT_CONNECT, 52 CURLE_GOT_NOTHING, 56 CURLE_RECV_ERROR
  auto refused = makeRequest("GET", "http://send.localhost:" + std::to_string(closedPort()) + "/k");
  expectTransportError(send(refused), 7, "closed port");
  EXPECT_EQ(send(refused).error->details().at("URL"), refused.URL());

  emulator().addFault(makeFault(FaultKind::ResetBeforeReply, "GET"));
  auto before = send(makeRequest("GET", objectURL(freshBucket(), "big")));
  ASSERT_NE(before.error, nullptr);
  // A connection lost before any reply byte can surface as either code, depending on how the loss
  // is seen. The helper call below therefore takes the code found and checks the rest.
  EXPECT_TRUE(before.error->code() == 52 || before.error->code() == 56) << before.error->code();
  expectTransportError(before, before.error->code(), "reset before reply");

  auto reset = makeFault(FaultKind::ResetAfterBytes, "GET");
  // Well short of the object's 1048576 bytes, so the reply has begun when the connection breaks.
  // The part already received must not be returned as a body.
  reset.afterBytes = 100'000;
  emulator().addFault(reset);
  auto midBody = send(makeRequest("GET", objectURL(kBucket, "big")));
  expectTransportError(midBody, 56, "reset mid-body");

  // The thread's handle is fine afterwards.
  EXPECT_EQ(send(makeRequest("GET", objectURL(kBucket, "big"))).body->size(), 1u << 20);
}

TEST_F(Send, AStalledReplyFailsWithATimeoutOnceTheStallLimitPasses) {
  // The emulator would close after 15 s; only the stall limit makes this a
  // timeout (28) rather than an empty reply (52).
  auto stall = makeFault(FaultKind::Stall);
  stall.delay = std::chrono::seconds(15);
  emulator().addFault(stall);
  // The connect limit of 30 is longer than the server's 15 s delay, so it cannot be what ends this
  // request.
  auto sent = send(makeRequest("GET", objectURL(kBucket, "stall")),
                   TransferLimits{.connectTimeout = 30, .stallTimeout = 1, .caFile = {}});
  expectTransportError(sent, 28, "stall");
}

}  // namespace
