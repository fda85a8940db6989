// Connections that hold the emulator without asking anything: the cap on
// connections, the limit on a request head and the keep-alive limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PlainHttp.h"
#include "emulator/Emulator.h"

namespace vok::emulator::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 20s;

// A client socket that sends what it is told and otherwise holds still.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // True once the server has closed (or reset) the connection within wait;
  // what it sent before is in received(). A wait of 0 only looks.
  bool closedByServer(std::chrono::milliseconds wait) { return readUntil(wait, {}); }
  // True once text has arrived (or the connection closed with it).
  bool receivedText(const std::string& text, std::chrono::milliseconds wait) {
    return readUntil(wait, text) && received_.find(text) != std::string::npos;
  }
  const std::string& received() const { return received_; }

 private:
  bool readUntil(std::chrono::milliseconds wait, const std::string& text) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (closed_ || (!text.empty() && received_.find(text) != std::string::npos)) return true;
      const auto left = std::max<long long>(
          0,
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) > 0) {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
          closed_ = true;
        } else {
          received_.append(buf, static_cast<size_t>(n));
        }
      } else if (left == 0) {
        return false;
      }
    }
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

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
