// The server around the protocol: journal, keep-alive, bad input, limits
// and the data directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "EmulatorEnvironment.h"
#include "PlainHttp.h"
#include "RawClient.h"

namespace vok::emulator::testing {
namespace {

using namespace std::chrono_literals;

// Sends real HTTP requests to the emulator and checks both the replies and what its journal
// recorded about them. Tests on this fixture share the emulator behind emu(), which SetUp resets
// so that entries, objects and faults of one test do not count in the next. The tests at the end
// build emulators of their own, because they need a body limit or a data folder set in the options
// before start. Where the journal is checked, a test first waits for the expected number of
// entries, since having a reply in hand does not prove that its entry is recorded.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { vok::test::resetEmulator(); }
  Emulator& emu() { return vok::test::emulator(); }
};

TEST_F(ServerTest, JournalRecordsRequestsAsSentWithTheirConnection) {
  // The session carries the first two requests over one connection, while the free send() used for
  // the third opens another; the connectionId checks below rest on this.
  Session session;
  const std::string body = "journal body";
  ASSERT_EQ(
      session.send({"PUT", objectUrl("j", "a?"), {"Content-Md5: " + md5Base64(body)}, body}).status,
      200);
  ASSERT_EQ(session.send({"GET", objectUrl("j", "a"), {}, std::nullopt}).status, 200);
  ASSERT_EQ(send("GET", objectUrl("j", "missing")).status, 404);
  ASSERT_TRUE(emu().waitForJournal(3, 10s));
  const auto j = emu().journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].method, "PUT");
  // The lone question mark must survive: the journal keeps the target as it was sent, not a parsed
  // path with an empty query dropped.
  EXPECT_EQ(j[0].target, "/a?");
  EXPECT_EQ(j[0].bodyLength, body.size());
  EXPECT_EQ(j[0].bodyMD5, md5Hex(body));
  EXPECT_EQ(j[0].header("content-md5"), md5Base64(body));
  // The lookup by header() above uses lower case, so this goes through the raw pairs to show that
  // the sender's spelling is kept too.
  EXPECT_TRUE(std::any_of(j[0].headers.begin(), j[0].headers.end(),
                          [](const auto& h) { return h.first == "Content-Md5"; }));
  EXPECT_EQ(j[0].status, 200);
  EXPECT_EQ(j[1].status, 200);
  EXPECT_EQ(j[2].status, 404);
  EXPECT_EQ(j[1].bodyLength, 0u);
  EXPECT_EQ(j[0].connectionId, j[1].connectionId);
  EXPECT_NE(j[1].connectionId, j[2].connectionId);
  for (size_t i = 0; i < j.size(); ++i) {
    EXPECT_LE(j[i].arrival, j[i].end);
    if (i > 0) {
      EXPECT_LT(j[i - 1].sequence, j[i].sequence);
    }
    EXPECT_FALSE(j[i].clientClosedEarly);
  }
}

TEST_F(ServerTest, JournalTimesOrderRequestsThatFollowEachOther) {
  // Each request starts only after the client has the whole reply before
  // it: its arrival is never before that reply's end, whichever thread
  // records first.
  emu().putObject("order", "o", std::string(1 << 20, 'o'));
  constexpr int kRequests = 30;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(send("GET", objectUrl("order", "o")).status, 200);
  }
  ASSERT_TRUE(emu().waitForJournal(kRequests, 20s));
  const auto j = emu().journal();
  ASSERT_EQ(j.size(), static_cast<std::size_t>(kRequests));
  for (std::size_t i = 1; i < j.size(); ++i) EXPECT_LE(j[i - 1].end, j[i].arrival) << i;
  // Each send returns before the next begins, so two requests are never open together.
  EXPECT_EQ(emu().maxInFlight(), 1);
}

TEST_F(ServerTest, JournalShowsWhatWasInFlightTogether) {
  // Five requests held, one let go, then a sixth: the journal shows five at
  // once and the sixth arriving after one of them ended.
  Fault f;
  f.kind = FaultKind::Hold;
  f.targetPattern = "^/held$";
  f.delay = 60s;
  f.count = 5;
  emu().addFault(f);
  emu().putObject("flight", "held", "h");
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(std::make_unique<RawClient>(emu().port()));
    ASSERT_TRUE(held.back()->send("GET /held HTTP/1.1\r\nHost: flight.localhost\r\n\r\n"));
  }
  // All five held by the fault, not only arrived: a request that took the
  // fault only after the sixth came would leave the sixth held instead.
  ASSERT_TRUE(emu().waitForHeldReplies(5, 20s));
  ASSERT_TRUE(emu().waitForInFlight(5, 20s));
  held[2]->close();
  ASSERT_TRUE(emu().waitForJournal(1, 20s));
  ASSERT_EQ(send("GET", objectUrl("flight", "held")).status, 200);
  ASSERT_TRUE(emu().waitForJournal(2, 20s));
  auto j = emu().journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_TRUE(j[0].clientClosedEarly);
  EXPECT_LE(j[0].end, j[1].arrival);
  EXPECT_EQ(emu().maxInFlight(), 5);
  held.clear();
  ASSERT_TRUE(emu().waitForJournal(6, 20s));
  j = emu().journal();
  ASSERT_EQ(j.size(), 6u);
  // The sixth arrived last; the held ones all ended without a reply.
  EXPECT_EQ(j.back().status, 200);
  for (std::size_t i = 0; i + 1 < j.size(); ++i) {
    EXPECT_TRUE(j[i].clientClosedEarly);
    EXPECT_LT(j[i].arrival, j.back().arrival);
  }
  EXPECT_EQ(emu().maxInFlight(), 5);
}

TEST_F(ServerTest, IdleKeepAliveClientsDoNotStarveANewOne) {
  emu().putObject("ka", "o", "x");
  std::vector<std::unique_ptr<Session>> idle;
  // Each session is kept in the vector after its reply, so 16 connections stay open and idle while
  // a new client asks for the object.
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<Session>());
    ASSERT_EQ(idle.back()->send({"GET", objectUrl("ka", "o"), {}, std::nullopt}).status, 200);
  }
  HttpRequest r;
  r.url = objectUrl("ka", "o");
  // The limit turns a starved request into a failed check instead of a test that hangs.
  r.timeoutMs = 10000;
  EXPECT_EQ(send(r).status, 200);
  // Many requests on one connection, all on the same connection.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(idle[0]->send({"GET", objectUrl("ka", "o"), {}, std::nullopt}).status, 200);
  }
  // 16 first requests, one from the new client and 50 repeats on idle[0] make 67 entries, over 16
  // + 1 = 17 connections.
  ASSERT_TRUE(emu().waitForJournal(67, 10s));
  const auto j = emu().journal();
  std::set<std::uint64_t> ids;
  for (const auto& e : j) ids.insert(e.connectionId);
  EXPECT_EQ(ids.size(), 17u);
  // The first entry and the last both come from idle[0], so equal ids show that its connection
  // lasted through everything in between.
  EXPECT_EQ(j.back().connectionId, j.front().connectionId);
}

TEST_F(ServerTest, BadInputGetsAnErrorDocumentAndTheServerGoesOn) {
  struct Case {
    std::string name, bytes, statusLine, code;
  } cases[] = {
      {"malformed request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400", "BadRequest"},
      {"unknown method", "FROB /k HTTP/1.1\r\nHost: b.localhost\r\n\r\n", "HTTP/1.1 400",
       "BadRequest"},
      {"oversized header",
       "GET /k HTTP/1.1\r\nHost: b.localhost\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431", "RequestHeaderSectionTooLarge"},
      {"header line over 8 KiB",
       "GET /k HTTP/1.1\r\nHost: b.localhost\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 400", "BadRequest"},
      {"bad range syntax", "GET /k HTTP/1.1\r\nHost: b.localhost\r\nRange: bytes=x-y\r\n\r\n",
       "HTTP/1.1 416", "InvalidRange"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes go out raw, since an ordinary HTTP client would refuse to send most of these or
    // would correct them.
    const auto reply = rawExchange(emu().port(), c.bytes);
    EXPECT_EQ(reply.substr(0, c.statusLine.size()), c.statusLine) << reply.substr(0, 200);
    EXPECT_NE(reply.find("<Code>" + c.code + "</Code>"), std::string::npos);
    EXPECT_NE(reply.find("x-vok-request-id: "), std::string::npos);
  }
  emu().putObject("b", "after", "still here");
  EXPECT_EQ(send("GET", objectUrl("b", "after")).body, "still here");
  // Refused requests are journaled as well: five cases and the GET after them give six entries.
  // For the malformed line, its only word is recorded as the method.
  ASSERT_TRUE(emu().waitForJournal(std::size(cases) + 1, 10s));
  EXPECT_EQ(emu().journal()[0].method, "GARBAGE");
}

TEST_F(ServerTest, AmbiguousBodyFramingIsRefusedAndNothingBehindItRuns) {
  // Each PUT hides a DELETE behind the body as one reading of its head
  // would delimit it.
  const std::string hidden = "DELETE /victim HTTP/1.1\r\nHost: smuggle.localhost\r\n\r\n";
  // The framing field holds whole header lines with their line ends. With the lengths 5 and 60,
  // for example, the first reading ends the body after "hello" and leaves the 52 bytes of the
  // DELETE as a next request, while the second takes all 57 bytes as body and waits for more.
  struct Case {
    std::string name, framing, body, statusLine;
  } cases[] = {
      {"one Content-Length (control: the DELETE is a second request)", "Content-Length: 5\r\n",
       "hello", "HTTP/1.1 200"},
      {"two different Content-Lengths", "Content-Length: 5\r\nContent-Length: 60\r\n", "hello",
       "HTTP/1.1 400"},
      {"two equal Content-Lengths", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello",
       "HTTP/1.1 400"},
      {"a list", "Content-Length: 5, 10\r\n", "hello", "HTTP/1.1 400"},
      {"not a number", "Content-Length: 5x\r\n", "hello", "HTTP/1.1 400"},
      {"signed", "Content-Length: +5\r\n", "hello", "HTTP/1.1 400"},
      {"beside Transfer-Encoding", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n", "HTTP/1.1 400"},
      {"a blank before the colon", "Content-Length : 5\r\n", "hello", "HTTP/1.1 400"},
      {"a coding besides chunked", "Transfer-Encoding: gzip, chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 501"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "k" + std::to_string(++n);
    // The victim is put back for each case, because the control really deletes it.
    emu().putObject("smuggle", "victim", "still here");
    // Clearing the journal keeps the control's DELETE out of the search for DELETE entries in
    // later cases.
    emu().clearJournal();
    const bool control = c.statusLine == "HTTP/1.1 200";
    // The control gets the shorter limit, as nothing in its bytes asks the server to close the
    // connection after the two replies.
    const auto reply = rawExchange(
        emu().port(),
        "PUT /k HTTP/1.1\r\nHost: smuggle.localhost\r\n" + c.framing + "\r\n" + c.body + hidden,
        control ? 2000 : 10000);
    EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << reply.substr(0, 200);
    // The control proves that the hidden DELETE would work if it were read as a request; without
    // it, a surviving victim would show little.
    EXPECT_EQ(emu().object("smuggle", "victim").has_value(), !control);
    if (control) continue;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
    std::size_t replies = 0;
    // Counts status lines in everything received; a second one would mean that the bytes behind
    // the refused head were answered as a request.
    for (auto at = reply.find("HTTP/1.1 "); at != std::string::npos;
         at = reply.find("HTTP/1.1 ", at + 1)) {
      ++replies;
    }
    EXPECT_EQ(replies, 1u);
    EXPECT_FALSE(emu().object("smuggle", key));
    ASSERT_TRUE(emu().waitForJournal(1, 10s));
    for (const auto& e : emu().journal()) EXPECT_NE(e.method, "DELETE");
  }
}

TEST(ServerLimitTest, BodiesOverTheLimitAreRefused) {
  EmulatorOptions o;
  // The limit is inclusive: 5000 and 2000 bytes are refused, and exactly 1000 bytes are accepted
  // at the end.
  o.maxBodyBytes = 1000;
  Emulator emu(o);
  emu.start();
  const std::string url = "http://b.localhost:" + std::to_string(emu.port()) + "/k";
  auto big = send("PUT", url, {}, std::string(5000, 'x'));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.xml("Code"), "EntityTooLarge");
  // A chunked body declares no total length in its head, so the limit has to hold on the chunk
  // path too. The chunk size 7d0 is hexadecimal for 2000.
  const auto chunked = rawExchange(emu.port(),
                                   "PUT /k HTTP/1.1\r\nHost: b.localhost\r\nTransfer-Encoding: "
                                   "chunked\r\n\r\n7d0\r\n" +
                                       std::string(2000, 'y') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_NE(chunked.find("<Code>EntityTooLarge</Code>"), std::string::npos);
  EXPECT_FALSE(emu.object("b", "k"));
  EXPECT_EQ(send("PUT", url, {}, std::string(1000, 'x')).status, 200);
}

TEST(ServerDataDirTest, ObjectsSurviveARestartAndKeysNeverBecomePaths) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vok-emu-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  EmulatorOptions o;
  // The data folder sits one level below dir so that an escape can be seen: the key joined to a
  // bucket folder data/b would give data/b/../../escape, which is dir/escape.
  o.dataDir = (dir / "data").string();
  const std::string key = "../../escape";
  const std::string body(3 << 20, 'd');
  {
    // The inner scope destroys this emulator before another one opens the same folder.
    Emulator emu(o);
    emu.start();
    const std::string url = "http://b.localhost:" + std::to_string(emu.port()) + "/" + key;
    ASSERT_EQ(send("PUT", url, {"Content-Type: text/x-d", "x-vok-meta-m: 1"}, body).status, 200);
    emu.putObject("b", "direct", "via api");
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    EXPECT_EQ(entry.path().string().find("escape"), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
  Emulator again(o);
  again.start();
  auto get = send("GET", "http://b.localhost:" + std::to_string(again.port()) + "/" + key);
  EXPECT_EQ(get.status, 200);
  // Comparing inside EXPECT_TRUE keeps 3 MiB of body out of a failure message.
  EXPECT_TRUE(get.body == body);
  EXPECT_EQ(get.header("Content-Type"), "text/x-d");
  EXPECT_EQ(get.header("x-vok-meta-m"), "1");
  EXPECT_EQ(get.header("ETag"), "\"" + md5Hex(body) + "\"");
  auto ranged = send("GET", "http://b.localhost:" + std::to_string(again.port()) + "/" + key,
                     {"Range: bytes=5-9"});
  // Both ends of a byte range count, so 5-9 is five bytes.
  EXPECT_EQ(ranged.body, "ddddd");
  EXPECT_EQ(again.object("b", "direct")->data, "via api");
  ASSERT_EQ(send("DELETE", "http://b.localhost:" + std::to_string(again.port()) + "/" + key).status,
            204);
  EXPECT_FALSE(again.object("b", key));
  // The emulator stops before its folder is removed, so it is not serving from files that vanish.
  again.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vok::emulator::testing
