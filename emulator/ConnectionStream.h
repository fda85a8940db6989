#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace vok::emulator {

class ReplyGate;
class SocketRegistry;

// The byte stream of one TCP connection as cpp-httplib sees it. Besides
// buffering, it watches each request: it keeps the raw request head for the
// journal, caps its size, reads the reply's status, counts reply body bytes
// and carries out the faults that act on the socket itself.
class ConnectionStream final : public httplib::Stream {
 public:
  static constexpr std::size_t kMaxHeadBytes = 64 * 1024;

  struct Timeouts {
    std::chrono::milliseconds io;         // longest wait for a byte to move
    std::chrono::milliseconds head;       // for a whole request head
    std::chrono::milliseconds keepAlive;  // between requests
  };

  ConnectionStream(int fd, std::uint64_t id, SocketRegistry& registry, Timeouts timeouts);
  ~ConnectionStream() override;

  // Makes this a TLS connection: waits for the client's first bytes and
  // completes the handshake, both within the first head's time. False when
  // either failed; the connection is then to be closed.
  bool startTls(ssl_ctx_st* context);

  // The stream of the connection served by the calling thread.
  static ConnectionStream* current();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // Per-request state, reset when a request starts.
  void beginRequest(std::string requestId);
  std::uint64_t id() const { return id_; }
  const std::string& requestId() const { return requestId_; }
  const std::string& head() const { return head_; }
  bool headOverflow() const { return headOverflow_; }
  std::uint64_t bytesRead() const { return bytesRead_; }
  int status() const { return status_; }
  bool replyComplete() const { return replyComplete_; }
  void markReplyComplete() { replyComplete_ = true; }
  // Taken just before the last reply bytes were handed to the socket: a
  // client cannot have seen the whole reply before then.
  std::optional<std::chrono::steady_clock::time_point> lastWrite() const { return lastWrite_; }
  void setRequestBody(std::uint64_t length, std::string md5Hex) {
    bodyLength_ = length;
    bodyMd5_ = std::move(md5Hex);
  }
  std::uint64_t bodyLength() const { return bodyLength_; }
  const std::string& bodyMd5() const { return bodyMd5_; }

  // The connection ends after this request.
  void closeAfterReply() { closeAfter_ = true; }
  bool closeAfter() const { return closeAfter_ || dead_; }
  bool dead() const { return dead_; }
  // True when the client went away before the reply was complete.
  bool clientGone() const { return clientGone_; }
  // Whether the emulator reset the connection (a fault), and after how many
  // reply body bytes.
  bool resetSent() const { return resetSent_; }
  std::uint64_t replyBodyBytes() const { return replyBodyBytes_; }
  void setClientGone() { clientGone_ = true; }

  // Reads exactly n body bytes straight from the socket, in large pieces;
  // false when the client went away or out refused a piece.
  template <typename Out>
  bool readBody(std::uint64_t n, Out&& out) {
    while (n > 0) {
      if (bufStart_ == bufEnd_ && !fill()) return false;
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(n, bufEnd_ - bufStart_));
      const char* at = buf_.get() + bufStart_;
      bufStart_ += piece;
      bytesRead_ += piece;
      n -= piece;
      if (!out(at, piece)) return false;
    }
    return true;
  }

  // Writes bytes as they are; the reply cpp-httplib then writes is dropped.
  bool writeRaw(const std::string& bytes);
  // Resets the connection once this many reply body bytes have gone out,
  // after sending nothing more for `stall` (the client may leave meanwhile).
  void resetAfterBodyBytes(std::uint64_t n, std::chrono::milliseconds stall = {}) {
    resetAfter_ = n;
    stallBeforeReset_ = stall;
  }
  // Holds the rest of the reply body once this many body bytes have gone
  // out, until the gate releases it (or `limit`, when not zero, passes);
  // resets the connection when the client leaves or the emulator stops
  // meanwhile.
  void holdAfterBodyBytes(std::uint64_t n, ReplyGate& gate, std::chrono::milliseconds limit) {
    resetAfter_ = n;
    holdGate_ = &gate;
    holdLimit_ = limit;
  }
  // Holds here, sending nothing, as holdAfterBodyBytes does; false when the
  // client left or the emulator is stopping meanwhile.
  bool holdNow(ReplyGate& gate, std::chrono::milliseconds limit) {
    holdGate_ = &gate;
    holdLimit_ = limit;
    return hold();
  }
  // Resets the connection now (RST), after what was written has been sent.
  void reset();
  // Waits, sending nothing; returns false when the client closed meanwhile
  // or the emulator is stopping.
  bool pause(std::chrono::milliseconds duration);
  // Waits for the next request's first bytes: for the first request until
  // the head limit, after that for the keep-alive limit. False when the
  // connection ended, was evicted or waited too long.
  bool waitForRequest();
  // The request head did not arrive in time.
  bool headTimedOut() const { return headTimedOut_; }
  // Half-closes and reads what the client still sends for a while, so that
  // an early reply is not lost to a reset.
  void lingeringClose();

 private:
  bool fill();
  int readWaitMs() const;  // in the head, what is left of its limit
  bool pending() const;    // bytes read but not yet taken
  // Waits for what a TLS call asked for (err is SSL_get_error's answer);
  // false on any other error or when nothing came within waitMs.
  bool tlsWait(int err, int waitMs);
  ssize_t sendAll(const char* ptr, size_t size);
  // Waits at the hold gate; false when the client left or the emulator is
  // stopping.
  bool hold();
  void trackOutput(const char* ptr, size_t size);

  int fd_;
  ssl_st* ssl_ = nullptr;  // set for TLS connections
  std::uint64_t id_;
  SocketRegistry& registry_;
  int timeoutMs_;
  Timeouts timeouts_;
  std::chrono::steady_clock::time_point headDeadline_;
  bool firstRequest_ = true;
  bool headTimedOut_ = false;
  // Not zeroed: an idle connection's buffer takes no memory until bytes come.
  std::unique_ptr<char[]> buf_;
  std::size_t bufStart_ = 0, bufEnd_ = 0;

  std::string requestId_;
  std::string head_;
  bool inHead_ = true;
  bool headOverflow_ = false;
  std::uint64_t bytesRead_ = 0;
  std::uint64_t bodyLength_ = 0;
  std::string bodyMd5_;

  int status_ = 0;
  std::string statusLine_;
  bool inReplyHead_ = true;
  int replyHeadMatch_ = 0;
  std::uint64_t replyBodyBytes_ = 0;
  bool replyComplete_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastWrite_;
  std::optional<std::uint64_t> resetAfter_;
  std::chrono::milliseconds stallBeforeReset_{0};
  ReplyGate* holdGate_ = nullptr;
  std::chrono::milliseconds holdLimit_{0};
  bool swallow_ = false;
  bool dead_ = false;
  bool closeAfter_ = false;
  bool clientGone_ = false;
  bool resetSent_ = false;
};

}  // namespace vok::emulator
