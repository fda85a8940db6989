// The stall limit: a transfer fails only when no byte has moved, either way,
// for the whole limit; slow heads and bodies that keep moving pass.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "MisbehavingServer.h"
#include "TestSupport.h"
#include "platform/http/HTTPClient.h"
#include "platform/http/VOKURLConnection.h"
#include "platform/loop/RunLoop.h"
#include "vok/VOKConstants.h"

using namespace std::chrono_literals;
using vok::platform::RunLoop;
using vok::platform::TransferLimits;
using namespace vok::test;

namespace {

// What one transfer left behind, in the same form for both transports so that one set of checks
// serves them. A null error means it ended well; took covers the call from before the request is
// made until it has ended.
struct Outcome {
  std::string body;
  VOKErrorPtr error;
  std::chrono::steady_clock::duration took{};
};

// Runs the transfer on the calling thread and hands the error back through out.error. A null body
// leaves out.body empty, so a failed transfer can be looked at without a null check.
Outcome sendBlocking(const VOKURLRequest& request, const TransferLimits& limits) {
  Outcome out;
  VOKHTTPResponsePtr response;
  const auto start = std::chrono::steady_clock::now();
  auto body = vok::platform::sendSynchronousRequest(request, response, out.error, limits);
  out.took = std::chrono::steady_clock::now() - start;
  if (body) out.body = body->str();
  return out;
}

// Gathers a connection's callbacks into an Outcome it holds by reference. Chunks are appended
// because a body may arrive in several; a dripped one does. The Outcome must outlive the
// connection's callbacks.
class Collect : public VOKURLConnectionDelegate {
 public:
  explicit Collect(Outcome& out) : out_(out) {}
  void didReceiveResponse(VOKURLConnection&, VOKHTTPResponsePtr) override {}
  void didReceiveData(VOKURLConnection&, std::span<const std::uint8_t> chunk) override {
    out_.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  }
  void didSendBodyData(VOKURLConnection&, std::int64_t, std::int64_t, std::int64_t) override {}
  void connectionDidFinishLoading(VOKURLConnection&) override {}
  void didFailWithError(VOKURLConnection&, VOKErrorPtr error) override { out_.error = error; }

 private:
  Outcome& out_;
};

// The connection reports to Collect, which writes into the local out, so the loop has to run the
// transfer to its end before out is timed and returned. It uses the calling thread's own loop,
// which lets many of these run at once on separate threads.
Outcome sendOnLoop(const VOKURLRequest& request, const TransferLimits& limits) {
  Outcome out;
  const auto start = std::chrono::steady_clock::now();
  auto connection =
      VOKURLConnection::initWithRequest(request, std::make_shared<Collect>(out), true, limits);
  RunLoop::current().run();
  out.took = std::chrono::steady_clock::now() - start;
  return out;
}

// Joins scripts in order, so that one reply can send some parts at once and drip others.
Script concat(std::vector<Script> parts) {
  Script all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(StallLimit, OnlyATransferThatMovesNoByteForTheWholeLimitFails) {
  struct Case {
    const char* label;
    Script script;
    double limit;
    std::string body;  // expected when it passes
    bool fails;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  // The passing cases take longer in total than their 5 s limit while no single gap reaches it:
  // four bytes 2 s apart have three gaps, 6 s. The 58 bytes of the dripped head and body go out 17
  // at a time, in four pieces, again 6 s. The failing cases stay silent for 60 s, far beyond their
  // limit of 2 s.
  const Case cases[] = {
      // Half a byte a second: under any "bytes per second" floor.
      {"body drips a byte every 2 s", concat({reply(head), drip("abcd", 1, 2s)}), 5, "abcd", false},
      {"head drips a line every 2 s",
       drip("HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: 2\r\nContent-Length: 4\r\n\r\nabcd", 17, 2s), 5,
       "abcd", false},
      {"one header line drips a byte every 2 s",
       concat({reply("HTTP/1.1 200 OK\r\nX-Slow: "), drip("abcd", 1, 2s),
               reply("\r\nContent-Length: 4\r\n\r\nabcd")}),
       5, "abcd", false},
      {"silence mid-body", {{head + "ab", 0ms, false}, {"cd", 60s, false}}, 2, "", true},
      {"silence before the head", {{head + "abcd", 60s, false}}, 2, "", true},
  };
  MisbehavingServer server;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    server.setReply("/" + std::to_string(i), cases[i].script);
  }
  // Every case on both transports at once: each takes seconds of wall time.
  std::vector<std::array<Outcome, 2>> outcomes(std::size(cases));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto request = makeRequest("GET", server.url("/" + std::to_string(i)));
    // The second value is the stall limit under test; the other two are the same for every case.
    const TransferLimits limits{30, cases[i].limit, {}};
    // The loop's locals are captured by value because they are gone before the thread ends.
    // Outcomes is taken by reference: it has its full size already, and each thread writes a slot
    // of its own, so no lock is needed.
    threads.emplace_back(
        [&, i, request, limits] { outcomes[i][0] = sendBlocking(request, limits); });
    threads.emplace_back([&, i, request, limits] { outcomes[i][1] = sendOnLoop(request, limits); });
  }
  for (auto& thread : threads) thread.join();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (int transport : {0, 1}) {
      const Case& c = cases[i];
      const Outcome& out = outcomes[i][transport];
      SCOPED_TRACE(std::string(c.label) + (transport == 0 ? ", blocking" : ", on the loop"));
      if (!c.fails) {
        // The streamed text is evaluated only when the check fails, that is, when error is not
        // null.
        EXPECT_EQ(out.error, nullptr) << out.error->description();
        EXPECT_EQ(out.body, c.body);
        continue;
      }
      // Ends the test here, since the checks below dereference the error.
      ASSERT_NE(out.error, nullptr);
      EXPECT_EQ(out.error->domain(), VOK_TRANSPORT_ERROR_DOMAIN);
      EXPECT_EQ(out.error->code(), 28);  // CURLE_OPERATION_TIMEDOUT
      // The text names the limit, and both failing cases use 2 s; a failing case with another
      // limit would need its own text.
      EXPECT_NE(
          out.error->details().at(ERROR_MESSAGE).find("no byte moved in either direction for 2 s"),
          std::string::npos)
          << out.error->details().at(ERROR_MESSAGE);
      EXPECT_LT(out.took, std::chrono::seconds(30)) << "given up long after the limit";
    }
  }
}

}  // namespace

// Never given up before the limit, and soon after it: an idle transfer is
// looked at a few times a second, and the first reading of the socket's
// counters is not taken for movement. (A check once a second, which counted
// its first reading after a quiet spell as movement, gave up a second or two
// late; the bound leaves a busy machine most of a second.)
TEST(StallLimit, GivesUpNoEarlierThanTheLimitAndSoonAfterIt) {
  struct Case {
    const char* label;
    Script script;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  // Two kinds of silence: after some bytes have come, and with none at all. The 60 s pause
  // outlasts both limits, so the client has to give up first.
  const Case cases[] = {
      {"a reply that stops after its head", {{head, 0ms, false}, {"abcd", 60s, false}}},
      {"a server that never answers", {{head + "abcd", 60s, false}}},
  };
  const double limits[] = {1, 3};
  MisbehavingServer server;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    server.setReply("/" + std::to_string(i), cases[i].script);
  }
  struct Run {
    std::size_t scenario;
    double limit;
    int transport;
    Outcome outcome;
  };
  // Two cases, two limits and two transports make eight runs. The list is complete before any
  // thread starts, because the threads keep references to its elements and a later push_back could
  // move them.
  std::vector<Run> runs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (double limit : limits) {
      for (int transport : {0, 1}) runs.push_back({i, limit, transport, {}});
    }
  }
  std::vector<std::thread> threads;
  for (Run& run : runs) {
    threads.emplace_back([&server, &run] {
      const auto request = makeRequest("GET", server.url("/" + std::to_string(run.scenario)));
      const TransferLimits transferLimits{30, run.limit, {}};
      run.outcome = run.transport == 0 ? sendBlocking(request, transferLimits)
                                       : sendOnLoop(request, transferLimits);
    });
  }
  for (auto& thread : threads) thread.join();

  for (const Run& run : runs) {
    const double took = std::chrono::duration<double>(run.outcome.took).count();
    SCOPED_TRACE(std::string(cases[run.scenario].label) + ", limit " + std::to_string(run.limit) +
                 " s" + (run.transport == 0 ? ", blocking" : ", on the loop") + ": gave up after " +
                 std::to_string(took) + " s");
    ASSERT_NE(run.outcome.error, nullptr);
    EXPECT_EQ(run.outcome.error->code(), 28);  // CURLE_OPERATION_TIMEDOUT
    // The clock starts before the request is made, so the measured time cannot be shorter than the
    // silence itself. With a limit of 3 s the run must end at 3 s or later and before 4 s.
    EXPECT_GE(took, run.limit);
    EXPECT_LT(took, run.limit + 1.0);
  }
}
