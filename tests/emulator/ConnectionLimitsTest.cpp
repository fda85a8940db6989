// Connections that hold the emulator without asking anything: the cap on
// connections, the limit on a request head and the keep-alive limit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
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

  std::unique_ptr<Emulator> emu_;
};

TEST_F(ConnectionLimitsTest, IdleConnectionsOverTheCapDoNotStarveANormalClient) {
  start(16, 30s);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<RawClient>(emu_->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  const auto reply = get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "served");
  // The idle ones were displaced oldest first (the last by the client
  // above), so the cap held throughout.
  ASSERT_TRUE(emu_->waitForOpenConnections(16, kDeadline));
  for (std::size_t i = 0; i < idle.size(); ++i) {
    SCOPED_TRACE("idle connection " + std::to_string(i));
    if (i < 50 - 16 + 1) {
      EXPECT_TRUE(idle[i]->closedByServer(kDeadline));
    } else {
      EXPECT_FALSE(idle[i]->closedByServer(0ms));
    }
  }
  // Only the real request was journaled.
  ASSERT_TRUE(emu_->waitForJournal(1, kDeadline));
  EXPECT_EQ(emu_->journal().size(), 1u);
}

TEST_F(ConnectionLimitsTest, BusyConnectionsAtTheCapRefuseANewOneAtOnce) {
  start(4, 30s);
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawClient>(emu_->port()));
    ASSERT_TRUE(busy.back()->send(partialGet()));
  }
  // Mid-request connections are never displaced: the newcomer is refused,
  // long before the head limit of the others.
  RawClient refused(emu_->port());
  ASSERT_TRUE(refused.send(fullGet()));
  ASSERT_TRUE(refused.closedByServer(kDeadline));
  EXPECT_EQ(refused.received().rfind("HTTP/1.1 503", 0), 0u) << refused.received();
  for (auto& c : busy) EXPECT_FALSE(c->closedByServer(0ms));
  // Once they finish, new clients are served again.
  for (auto& c : busy) {
    ASSERT_TRUE(c->send("\r\n"));
    EXPECT_TRUE(c->receivedText("served", kDeadline));
  }
  busy.clear();
  ASSERT_TRUE(emu_->waitForOpenConnections(0, kDeadline));
  EXPECT_EQ(get().status, 200);
}

TEST_F(ConnectionLimitsTest, ARequestHeadMustArriveWithinTheLimit) {
  start(16, 1s);
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"nothing at all", ""},
      {"part of the request line", "GET /o HT"},
      {"a head without its end", partialGet()},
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

}  // namespace
}  // namespace vok::emulator::testing
