// Fault injection: each kind, matching, and what the journal records.
#include <gtest/gtest.h>

#include <thread>

#include "EmulatorEnvironment.h"
#include "PlainHttp.h"
#include "RawClient.h"

namespace vok::emulator::testing {
namespace {

using namespace std::chrono_literals;

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vok::test::resetEmulator();
    // At 1 MiB the object is far longer than the 100000 bytes after which some tests cut or stall
    // it.
    emu().putObject("faults", "obj", std::string(1 << 20, 'z'));
  }
  void TearDown() override {
    emu().clearFaults();
    // Every request of this test recorded before the next one clears the
    // journal: a connection closes only after its last request is.
    EXPECT_TRUE(emu().waitForOpenConnections(0, 20s));
  }
  Emulator& emu() { return vok::test::emulator(); }
  // Meant for tests that have sent a single request so far. It waits because a client can have its
  // reply, or its error, before the entry is recorded.
  JournalEntry lastEntry() {
    EXPECT_TRUE(emu().waitForJournal(1, 10s));
    const auto j = emu().journal();
    return j.empty() ? JournalEntry{} : j.back();
  }
  // The last entry for this target: a request of an earlier test may be
  // recorded late, after this test's journal was cleared.
  JournalEntry entryFor(const std::string& target) {
    // One deadline covers all rounds, so entries for other targets cannot stretch the wait beyond
    // 10 s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const auto j = emu().journal();
      // Searched from the newest back, so a repeated target gives its latest entry.
      for (auto it = j.rbegin(); it != j.rend(); ++it) {
        if (it->target == target) return *it;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Waits for one entry more than the copy just searched: after 2 entries without a match, it
      // looks again once there are 3.
      if (left.count() <= 0 || !emu().waitForJournal(j.size() + 1, left)) break;
    }
    // The failure is reported here and an empty entry returned, so callers need no check of their
    // own.
    ADD_FAILURE() << "no journal entry for " << target;
    return {};
  }
};

TEST_F(FaultsTest, ErrorStatusHitsTheNextNMatchingRequests) {
  Fault f;
  f.method = "GET";
  // The target includes the query, so the anchored pattern leaves out "/obj?x". Neither that
  // request nor the HEAD may use up the count of 2, or the loop below would see fewer than two
  // 503s.
  f.targetPattern = "^/obj$";
  f.count = 2;
  f.status = 503;
  f.errorCode = "SlowDown";
  emu().addFault(f);
  EXPECT_EQ(send("HEAD", objectUrl("faults", "obj")).status, 200);   // other method
  EXPECT_EQ(send("GET", objectUrl("faults", "obj?x")).status, 400);  // other target
  for (int i = 0; i < 2; ++i) {
    auto reply = send("GET", objectUrl("faults", "obj"));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.xml("Code"), "SlowDown");
    EXPECT_FALSE(reply.header("x-vok-request-id").empty());
  }
  // The count is used up, so the same request is served again.
  EXPECT_EQ(send("GET", objectUrl("faults", "obj")).status, 200);
}

TEST_F(FaultsTest, SkipLetsTheFirstMatchingRequestsPass) {
  struct Case {
    int skip, count;
    std::string hits;  // of five matching requests in a row: 'x' faulted, '.' served
  } cases[] = {
      {0, 1, "x...."},
      {2, 1, "..x.."},
      {1, 3, ".xxx."},
      {5, 1, "....."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("skip " + std::to_string(c.skip) + " count " + std::to_string(c.count));
    // A case can end with its fault unspent, as skip 5 does against five requests, so each case
    // starts from none.
    emu().clearFaults();
    Fault f;
    f.method = "PUT";
    // Without anchors the pattern is found anywhere in the target, here in the query.
    f.targetPattern = "partNumber=";
    f.skip = c.skip;
    f.count = c.count;
    f.status = 503;
    emu().addFault(f);
    // Requests that do not match leave the skip alone.
    EXPECT_EQ(send("GET", objectUrl("faults", "obj")).status, 200);
    std::string hits;
    // With skip 1 and count 3, the first request passes, the next three get 503 and the fifth
    // passes again, which builds ".xxx.".
    for (std::size_t i = 0; i < c.hits.size(); ++i) {
      const auto reply =
          send("PUT", objectUrl("faults", "obj?partNumber=1&uploadId=none"), {}, "p");
      // A request that passes reaches the service, which knows no such upload.
      hits += reply.status == 503 ? 'x' : (reply.status == 404 ? '.' : '?');
    }
    EXPECT_EQ(hits, c.hits);
  }
}

TEST_F(FaultsTest, ResetBeforeReplySendsNothing) {
  Fault f;
  // With no method, pattern or count set, the fault hits whichever request comes next and is then
  // spent, as the GET at the end checks.
  f.kind = FaultKind::ResetBeforeReply;
  emu().addFault(f);
  auto reply = send("PUT", objectUrl("faults", "new"), {}, "body");
  EXPECT_NE(reply.result, CURLE_OK);
  EXPECT_EQ(reply.status, 0);
  const auto e = lastEntry();
  EXPECT_EQ(e.status, 0);
  // The four bytes of "body" are counted although no reply went out: the request was read in full
  // before the reset.
  EXPECT_EQ(e.bodyLength, 4u);
  EXPECT_EQ(send("GET", objectUrl("faults", "obj")).status, 200);  // the next one is served
}

TEST_F(FaultsTest, ResetAfterBytesCutsTheBodyThere) {
  Fault f;
  f.kind = FaultKind::ResetAfterBytes;
  f.afterBytes = 100000;
  emu().addFault(f);
  auto reply = send("GET", objectUrl("faults", "obj"));
  EXPECT_NE(reply.result, CURLE_OK);
  // The status line arrived before the cut, so client and journal both have 200 although the
  // transfer failed.
  EXPECT_EQ(reply.status, 200);
  // The limit counts body bytes alone; the reply head is not part of the 100000.
  EXPECT_EQ(reply.body.size(), 100000u);
  EXPECT_EQ(lastEntry().status, 200);
}

TEST_F(FaultsTest, StallAfterBytesHoldsTheRestOfTheBody) {
  emu().putObject("faults", "stalled", std::string(1 << 20, 's'));
  Fault f;
  f.kind = FaultKind::StallAfterBytes;
  f.afterBytes = 100000;
  f.delay = 20s;
  emu().addFault(f);
  HttpRequest r;
  r.url = objectUrl("faults", "stalled");
  // Far shorter than the 20 s stall, so it is the client that gives up first.
  r.timeoutMs = 500;
  auto reply = send(r);
  EXPECT_EQ(reply.result, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), 100000u);
  const auto e = entryFor("/stalled");  // the client left; recorded long before the stall ends
  EXPECT_TRUE(e.clientClosedEarly);
  // Ending well below the 20 s delay shows that the stall was broken off when the client left.
  EXPECT_LT(e.end - e.arrival, 15s);
}

TEST_F(FaultsTest, HoldAfterBytesHoldsTheLastBytesUntilReleased) {
  const std::string body = std::string(200000, 'h') + "LAST-BYTES";
  emu().putObject("faults", "held", body);
  const std::string get = "GET /held HTTP/1.1\r\nHost: faults.localhost\r\n\r\n";
  Fault f;
  f.kind = FaultKind::HoldAfterBytes;
  f.targetPattern = "^/held$";
  // The body is 200010 bytes long, so exactly the 10 bytes of "LAST-BYTES" are held back.
  f.afterBytes = body.size() - 10;
  f.count = 3;
  emu().addFault(f);

  // Held until released, then the rest goes out and the reply is whole.
  RawClient client(emu().port());
  ASSERT_TRUE(client.send(get));
  // Waiting for the hold first gives the next check its meaning: before that, the text could be
  // absent merely because the reply had not started.
  ASSERT_TRUE(emu().waitForHeldReplies(1, 10s));
  EXPECT_FALSE(client.receivedText("LAST-BYTES", 0ms));
  emu().releaseHeldReplies();
  ASSERT_TRUE(client.receivedText("LAST-BYTES", 10s));
  // Skips the four bytes of the blank line that ends the head, then compares the whole body, so a
  // byte lost or repeated at the point of the hold would show.
  EXPECT_EQ(client.received().substr(client.received().find("\r\n\r\n") + 4), body);
  EXPECT_EQ(entryFor("/held").status, 200);
  EXPECT_EQ(emu().heldReplies(), 0);

  // A client that leaves while held is recorded as gone, and released.
  emu().clearJournal();
  {
    // The inner block ends this client only once its reply is known to be held.
    RawClient leaving(emu().port());
    ASSERT_TRUE(leaving.send(get));
    ASSERT_TRUE(emu().waitForHeldReplies(1, 10s));
  }
  // The journal was cleared above, so this cannot be the entry of the first client, which had the
  // same target.
  EXPECT_TRUE(entryFor("/held").clientClosedEarly);
  EXPECT_EQ(emu().heldReplies(), 0);

  // With a delay, the hold also ends when it has passed.
  emu().clearFaults();
  // Nobody releases this hold, so a complete reply proves that the delay alone ended it.
  f.delay = 100ms;
  emu().addFault(f);
  HttpRequest r;
  r.url = objectUrl("faults", "held");
  const auto reply = send(r);
  EXPECT_EQ(reply.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both long strings.
  EXPECT_TRUE(reply.body == body);
}

TEST_F(FaultsTest, DelayThenNormalReply) {
  Fault f;
  f.kind = FaultKind::Delay;
  f.delay = 300ms;
  emu().addFault(f);
  auto reply = send("GET", objectUrl("faults", "obj"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), 1u << 20);
  const auto e = lastEntry();
  EXPECT_GE(e.end - e.arrival, 300ms);
  EXPECT_FALSE(e.clientClosedEarly);
}

TEST_F(FaultsTest, DelayHoldsOneRequestWhileOthersAreServed) {
  Fault f;
  f.kind = FaultKind::Delay;
  f.targetPattern = "^/held$";
  f.delay = 60s;
  emu().addFault(f);
  emu().putObject("faults", "held", "h");
  RawClient held(emu().port());
  ASSERT_TRUE(held.send("GET /held HTTP/1.1\r\nHost: faults.localhost\r\n\r\n"));
  // The others may start only once this request is in flight; the arrival times compared below
  // depend on that order.
  ASSERT_TRUE(emu().waitForInFlight(1, 20s));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send("GET", objectUrl("faults", "obj")).status, 200);
  // Five entries while the sixth request is still held: a request is recorded when it ends, not
  // when it arrives.
  ASSERT_TRUE(emu().waitForJournal(5, 20s));
  EXPECT_FALSE(held.closedByServer(0ms));
  EXPECT_EQ(held.received(), "");
  held.close();  // the client gives up; the emulator notices at once
  ASSERT_TRUE(emu().waitForJournal(6, 20s));
  const auto j = emu().journal();
  ASSERT_EQ(j.size(), 6u);
  // The held request was recorded last yet stands first, because the journal is ordered by
  // arrival.
  EXPECT_EQ(j[0].target, "/held");
  EXPECT_TRUE(j[0].clientClosedEarly);
  for (std::size_t i = 1; i < j.size(); ++i) {
    EXPECT_LT(j[0].arrival, j[i].arrival);
    EXPECT_LT(j[i].end, j[0].end);
  }
  // The five are sent one after another, so at most one of them overlaps the held request.
  EXPECT_EQ(emu().maxInFlight(), 2);
}

TEST_F(FaultsTest, StallSendsNothingThenCloses) {
  Fault f;
  f.kind = FaultKind::Stall;
  f.delay = 200ms;
  emu().addFault(f);
  auto reply = send("GET", objectUrl("faults", "obj"));
  // libcurl gives this result when the connection closes without a single byte of reply; a timeout
  // would give another.
  EXPECT_EQ(reply.result, CURLE_GOT_NOTHING);
  const auto e = lastEntry();
  EXPECT_EQ(e.status, 0);
  EXPECT_GE(e.end - e.arrival, 200ms);
}

TEST_F(FaultsTest, ClientLeavingDuringDelayIsRecorded) {
  Fault f;
  f.kind = FaultKind::Delay;
  f.delay = 20s;
  emu().addFault(f);
  HttpRequest r;
  r.url = objectUrl("faults", "obj");
  // The client leaves after 200 ms of a 20 s delay, before any reply has begun, so the recorded
  // status is 0.
  r.timeoutMs = 200;
  EXPECT_EQ(send(r).result, CURLE_OPERATION_TIMEDOUT);
  const auto e = lastEntry();  // recorded long before the delay ends
  EXPECT_TRUE(e.clientClosedEarly);
  EXPECT_EQ(e.status, 0);
  EXPECT_LT(e.end - e.arrival, 15s);
}

TEST_F(FaultsTest, ScriptedReplies) {
  struct Case {
    std::string name;
    ScriptedReply script;
    // Whether libcurl accepts the reply; status and body are compared only if it does.
    bool ok;
    long status;
    std::string body;
  } cases[] = {
      {"status headers body",
       {418, {{"X-A", "1"}}, "tea", false, false, std::nullopt},
       true,
       418,
       "tea"},
      {"chunked", {200, {}, "chunky", true, false, std::nullopt}, true, 200, "chunky"},
      {"oversized header", {200, {}, "x", false, true, std::nullopt}, false, 0, ""},
      {"not http", {200, {}, "", false, false, std::string("SSH-2.0-nonsense\r\n")}, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fault f;
    f.kind = FaultKind::Scripted;
    f.scripted = c.script;
    emu().addFault(f);
    auto reply = send("GET", objectUrl("faults", "obj"));
    EXPECT_EQ(reply.result == CURLE_OK, c.ok) << curl_easy_strerror(reply.result);
    if (c.ok) {
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
      // A chunked reply must come without Content-Length and the other accepted one with it, so
      // being empty has to equal the chunked flag.
      EXPECT_EQ(reply.header("Content-Length").empty(), c.script.chunked);
      if (!c.script.headers.empty()) {
        EXPECT_EQ(reply.header("X-A"), "1");
      }
    }
  }
}

TEST_F(FaultsTest, ConcurrentRequestsCountInFlight) {
  Fault f;
  f.kind = FaultKind::Delay;
  // Long enough for all six threads to have their requests waiting together, which the peak of 6
  // relies on.
  f.delay = 2s;
  // Each request uses up one hit; with fewer, some would be answered at once and might miss the
  // overlap.
  f.count = 6;
  emu().addFault(f);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([] { send("GET", objectUrl("faults", "obj")); });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(emu().waitForJournal(6, 10s));
  EXPECT_EQ(emu().maxInFlight(), 6);
  emu().clearJournal();
  // Clearing the journal also resets the recorded peak.
  EXPECT_EQ(emu().maxInFlight(), 0);
}

}  // namespace
}  // namespace vok::emulator::testing
