// Connections that hold the emulator without asking anything: the cap on
// connections, the limit on a request head and the keep-alive limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PlainHttp.h"
#include "RawClient.h"
#include "emulator/Emulator.h"

namespace vok::emulator::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 20s;

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  void start(int maxConnections, std::chrono::milliseconds headTimeout) {
    EmulatorOptions o;
    o.maxConnections = maxConnections;
    o.headTimeout = headTimeout;
    emu_ = std::make_unique<Emulator>(o);
    emu_->start();
    emu_->putObject("b", "o", "served");
  }
  std::string url() const { return "http://b.localhost:" + std::to_string(emu_->port()) + "/o"; }
  HttpReply get() {
    HttpRequest r;
    r.url = url();
    r.timeoutMs = 10000;
    return send(r);
  }
  static std::string fullGet() { return "GET /o HTTP/1.1\r\nHost: b.localhost\r\n\r\n"; }
  static std::string partialGet() { return "GET /o HTTP/1.1\r\nHost: b.localhost\r\n"; }
  // A head sent whole and its body only in part; the interim reply shows
  // when the head has been read.
  static std::string partialPut() {
    return "PUT /p HTTP/1.1\r\nHost: b.localhost\r\nContent-Length: 9\r\nExpect: "
           "100-continue\r\n\r\nhalf-";
  }

  std::unique_ptr<Emulator> emu_;
};

TEST_F(ConnectionLimitsTest, IdleConnectionsOverTheCapDoNotStarveANormalClient) {
  start(16, 30s);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<RawClient>(emu_->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Idle connections over the cap are displaced as they are admitted (the
  // longest waiting first, in the order the server accepted them, which a
  // busy machine may not keep): wait until all are admitted and 34 are gone.
  const auto closedCount = [&](std::size_t expected) {
    const auto until = Clock::now() + kDeadline;
    std::size_t closed = 0;
    while (Clock::now() < until) {
      closed = 0;
      for (const auto& c : idle) closed += c->closedByServer(0ms) ? 1 : 0;
      if (closed >= expected) break;
      std::this_thread::sleep_for(10ms);
    }
    return closed;
  };
  // (A connection being torn down may still count for a moment, so one more
  // may go: the promise is the cap, not an exact count.)
  ASSERT_GE(closedCount(50 - 16), 50u - 16);
  ASSERT_TRUE(emu_->waitForOpenConnections(16, kDeadline));
  const auto reply = get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "served");
  // The client above displaced one more; the cap held throughout.
  EXPECT_GE(closedCount(50 - 16 + 1), 50u - 16 + 1);
  EXPECT_TRUE(emu_->waitForOpenConnections(16, kDeadline));
  // Only the real request was journaled.
  ASSERT_TRUE(emu_->waitForJournal(1, kDeadline));
  EXPECT_EQ(emu_->journal().size(), 1u);
}

TEST_F(ConnectionLimitsTest, BusyConnectionsAtTheCapRefuseANewOneAtOnce) {
  start(4, 30s);
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawClient>(emu_->port()));
    ASSERT_TRUE(busy.back()->send(partialPut()));
    ASSERT_TRUE(busy.back()->receivedText("HTTP/1.1 100 Continue\r\n\r\n", kDeadline));
  }
  // Connections past their request head are never displaced: the newcomer
  // is refused, long before the head limit of the others.
  RawClient refused(emu_->port());
  ASSERT_TRUE(refused.send(fullGet()));
  ASSERT_TRUE(refused.closedByServer(kDeadline));
  EXPECT_EQ(refused.received().rfind("HTTP/1.1 503", 0), 0u) << refused.received();
  for (auto& c : busy) EXPECT_FALSE(c->closedByServer(0ms));
  // Once they finish, new clients are served again.
  for (auto& c : busy) {
    ASSERT_TRUE(c->send("body"));
    EXPECT_TRUE(c->receivedText("HTTP/1.1 200", kDeadline)) << c->received();
  }
  busy.clear();
  ASSERT_TRUE(emu_->waitForOpenConnections(0, kDeadline));
  EXPECT_EQ(get().status, 200);
  EXPECT_EQ(emu_->object("b", "p")->data, "half-body");
  // Journaled with the final status, not the interim one.
  ASSERT_TRUE(emu_->waitForJournal(5, kDeadline));
  for (const auto& e : emu_->journal()) {
    if (e.method == "PUT") {
      EXPECT_EQ(e.status, 200);
    }
  }
}

TEST_F(ConnectionLimitsTest, HalfSentHeadsDoNotHoldEverySlot) {
  // The head limit is far off: only displacing a stalled head can make room.
  start(256, 120s);
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 300; ++i) {
    stalled.push_back(std::make_unique<RawClient>(emu_->port()));
    ASSERT_TRUE(stalled.back()->send("GET /x HTTP/1.1\r\nHost: pub.localhost"));
  }
  const auto begin = Clock::now();
  const auto reply = get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "served");
  EXPECT_LT(Clock::now() - begin, 60s);
  // The cap held: at most 256 of the 300 are still open, and each of those
  // whose head went on after the flood is still served.
  EXPECT_TRUE(emu_->waitForOpenConnections(256, kDeadline));
  std::size_t open = 0;
  for (const auto& c : stalled) open += c->closedByServer(0ms) ? 0 : 1;
  EXPECT_LE(open, 256u);
  std::size_t served = 0;
  for (auto& c : stalled) {
    if (c->closedByServer(0ms)) continue;
    if (c->send("\r\n\r\n") && c->receivedText("HTTP/1.1 404", kDeadline)) ++served;
  }
  EXPECT_GT(served, 0u);
}

TEST_F(ConnectionLimitsTest, ARequestHeadMustArriveWithinTheLimit) {
  start(16, 1s);
  struct Case {
    std::string name, bytes, reply;  // the reply's start, if one is sent
  } cases[] = {
      {"nothing at all", "", ""},
      {"part of the request line", "GET /o HT", ""},
      {"a head without its end", partialGet(), "HTTP/1.1 408"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto begin = Clock::now();
    RawClient client(emu_->port());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(client.send(c.bytes));
    }
    ASSERT_TRUE(client.closedByServer(kDeadline));
    EXPECT_GE(Clock::now() - begin, 900ms);
    EXPECT_EQ(client.received().substr(0, c.reply.size()), c.reply);
    EXPECT_EQ(client.received().find("served"), std::string::npos);
  }
  EXPECT_EQ(get().status, 200);
}

TEST_F(ConnectionLimitsTest, KeepAliveConnectionsAreNotHeldToTheHeadLimit) {
  start(16, 1s);
  Session session;
  ASSERT_EQ(session.send({"GET", url(), {}, std::nullopt}).status, 200);
  // A connection that came later and sent nothing is closed at its limit;
  // the kept-alive one, idle for longer, is still there afterwards.
  RawClient silent(emu_->port());
  ASSERT_TRUE(silent.closedByServer(kDeadline));
  ASSERT_EQ(session.send({"GET", url(), {}, std::nullopt}).status, 200);
  ASSERT_TRUE(emu_->waitForJournal(2, kDeadline));
  const auto j = emu_->journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].connectionId, j[1].connectionId);
}

// The vok-emulator program in a child process under one resource limit.
class EmulatorProcess {
 public:
  EmulatorProcess(int resource, rlim_t limit, std::vector<std::string> args) {
    args.insert(args.begin(), VOK_EMULATOR_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const rlimit lim{limit, limit};
    pid_ = ::fork();
    if (pid_ == 0) {  // only async-signal-safe calls until exec
      ::dup2(out[1], STDOUT_FILENO);
      ::setrlimit(resource, &lim);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // "listening on 127.0.0.1:PORT"
    std::string line;
    const auto deadline = Clock::now() + kDeadline;
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    const auto colon = line.rfind(':');
    if (colon != std::string::npos) port_ = std::atoi(line.c_str() + colon + 1);
  }
  ~EmulatorProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  int port() const { return port_; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(ConnectionLimitsProcessTest, AtItsProcessLimitsTheEmulatorServesOnAndLives) {
  struct Case {
    std::string name;
    int resource;
    rlim_t limit;
    int idle;
  } cases[] = {
      // The cap comes down to what the descriptors allow.
      {"few descriptors", RLIMIT_NOFILE, 256, 300},
#ifndef VOK_SANITIZED_BUILD  // sanitizers reserve more address space than this
      // Threads run out long before the cap: idle connections make room.
      {"little address space", RLIMIT_AS, rlim_t{1} << 30, 300},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatorProcess emu(c.resource, c.limit, {"--max-connections", "5000"});
    ASSERT_GT(emu.port(), 0);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < c.idle; ++i) idle.push_back(std::make_unique<RawClient>(emu.port()));
    HttpRequest r;
    r.method = "PUT";
    r.url = "http://b.localhost:" + std::to_string(emu.port()) + "/o";
    r.body = "served";
    r.timeoutMs = 10000;
    EXPECT_EQ(send(r).status, 200);
    r.method = "GET";
    r.body.reset();
    EXPECT_EQ(send(r).body, "served");
    EXPECT_TRUE(emu.running());
  }
}

}  // namespace
}  // namespace vok::emulator::testing
