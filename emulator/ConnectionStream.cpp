#include "emulator/ConnectionStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#include "emulator/ReplyGate.h"
#include "emulator/SocketRegistry.h"

namespace vok::emulator {
namespace {

// Set by the constructor and cleared by the destructor, so a stream must be built and destroyed on
// the thread that serves it.
thread_local ConnectionStream* tCurrent = nullptr;
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kSendPiece = 8u << 20;

// For a family other than IPv4 or IPv6, ip becomes empty and port keeps the caller's value.
void addressOf(const sockaddr_storage& ss, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

int msUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  // A deadline already past gives 0, which makes poll return at once; a negative timeout would
  // make it wait forever.
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Returns the event mask, 0 on timeout or a negative value on error. The mask can hold POLLHUP or
// POLLERR unasked, so a positive answer does not prove that data is there; the call that follows
// finds out.
int pollFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  return r <= 0 ? r : p.revents;
}

}  // namespace

ConnectionStream::ConnectionStream(int fd, std::uint64_t id, SocketRegistry& registry,
                                   Timeouts timeouts)
    : fd_(fd),
      id_(id),
      registry_(registry),
      timeoutMs_(static_cast<int>(timeouts.io.count())),
      timeouts_(timeouts),
      headDeadline_(std::chrono::steady_clock::now() + timeouts.head),
      buf_(new char[kReadBuffer]) {
  tCurrent = this;
}

ConnectionStream::~ConnectionStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  tCurrent = nullptr;
}

bool ConnectionStream::startTls(ssl_ctx_st* context) {
  // A client that has sent nothing yet may still be displaced.
  if (pollFor(fd_, POLLIN, msUntil(headDeadline_)) <= 0 || registry_.stopping()) return false;
  char c;
  // Readable can also mean closed, so one byte is looked at. MSG_PEEK leaves it in the socket for
  // SSL_accept to read.
  if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
  registry_.setWaiting(fd_, false);
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr) return false;
  // Non-blocking, so every wait below has a deadline of its own.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (SSL_set_fd(ssl_, fd_) != 1) return false;
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so a stale entry from an earlier call
    // would make a plain "want read" look like a failure.
    ERR_clear_error();
    const int r = SSL_accept(ssl_);
    if (r == 1) return true;
    if (!tlsWait(SSL_get_error(ssl_, r), msUntil(headDeadline_))) return false;
  }
}

bool ConnectionStream::tlsWait(int err, int waitMs) {
  short events = 0;
  if (err == SSL_ERROR_WANT_READ) events = POLLIN;
  if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
  if (events == 0) {
    ERR_clear_error();
    return false;
  }
  // Progress is possible again, or the wait failed. The caller repeats its TLS call after true and
  // gives up after false.
  return pollFor(fd_, events, waitMs) > 0 && !registry_.stopping();
}

bool ConnectionStream::pending() const {
  // Bytes OpenSSL has already decrypted no longer make the socket readable, so polling alone would
  // wait for data that is already here.
  return bufStart_ < bufEnd_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0);
}

ConnectionStream* ConnectionStream::current() { return tCurrent; }

bool ConnectionStream::is_readable() const {
  return !dead_ && (pending() || pollFor(fd_, POLLIN, timeoutMs_) > 0);
}

bool ConnectionStream::is_writable() const {
  return !dead_ && pollFor(fd_, POLLOUT, timeoutMs_) > 0;
}

// Clears what belongs to one request. The input buffer is kept, since it may already hold the
// start of a pipelined request, and so are dead_, closeAfter_ and clientGone_, which describe the
// whole connection.
void ConnectionStream::beginRequest(std::string requestId) {
  requestId_ = std::move(requestId);
  head_.clear();
  inHead_ = true;
  headOverflow_ = false;
  bytesRead_ = 0;
  bodyLength_ = 0;
  bodyMd5_ = "d41d8cd98f00b204e9800998ecf8427e";  // of no bytes
  status_ = 0;
  statusLine_.clear();
  inReplyHead_ = true;
  replyHeadMatch_ = 0;
  replyBodyBytes_ = 0;
  replyComplete_ = false;
  lastWrite_.reset();
  resetAfter_.reset();
  stallBeforeReset_ = {};
  holdGate_ = nullptr;
  holdLimit_ = {};
  swallow_ = false;
}

int ConnectionStream::readWaitMs() const {
  if (!inHead_) return timeoutMs_;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        headDeadline_ - std::chrono::steady_clock::now())
                        .count();
  // In the head the wait is the shorter of the two limits: with 3000 ms left and an I/O limit of
  // 5000 it is 3000, so a client sending single bytes cannot stretch the head's time.
  return static_cast<int>(std::clamp<long long>(left, 0, timeoutMs_));
}

// Replaces the whole buffer, so it may be called just when bufStart_ equals bufEnd_; otherwise
// unread bytes would be lost. False covers a timeout, an end of stream and an error, with
// headTimedOut_ and clientGone_ telling more.
bool ConnectionStream::fill() {
  if (dead_) return false;
  const int waitMs = readWaitMs();
  ssize_t n;
  if (ssl_ != nullptr) {
    // One SSL_read may need several waits, for instance when a record arrives in parts, so they
    // share one deadline instead of each getting the full time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      ERR_clear_error();
      n = SSL_read(ssl_, buf_.get(), static_cast<int>(kReadBuffer));
      if (n > 0) break;
      const int err = SSL_get_error(ssl_, static_cast<int>(n));
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (tlsWait(err, msUntil(deadline))) continue;
        if (inHead_ && std::chrono::steady_clock::now() >= deadline) headTimedOut_ = true;
        return false;
      }
      ERR_clear_error();
      n = 0;  // closed, or broken: the same to the request
      break;
    }
  } else {
    if (pollFor(fd_, POLLIN, waitMs) == 0) {
      if (inHead_) headTimedOut_ = true;
      return false;
    }
    do {
      n = ::recv(fd_, buf_.get(), kReadBuffer, 0);
    } while (n < 0 && errno == EINTR);
  }
  if (n <= 0) {
    // Mid-request, an end of stream means the client has gone.
    if (bytesRead_ > 0) clientGone_ = true;
    return false;
  }
  bufStart_ = 0;
  bufEnd_ = static_cast<std::size_t>(n);
  if (inHead_) registry_.headProgress(fd_, bufEnd_);
  return true;
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (dead_) return -1;
  if (bufStart_ == bufEnd_ && !fill()) return -1;
  std::size_t n = std::min(size, bufEnd_ - bufStart_);
  if (inHead_) {
    // cpp-httplib reads the head byte by byte; stop at its end so the
    // body is never mistaken for head.
    n = 1;
    // Checked before storing, so a head of exactly 65536 bytes passes if its blank line ends
    // there, and one more head byte fails.
    if (head_.size() >= kMaxHeadBytes) {
      headOverflow_ = true;
      return -1;
    }
    head_.push_back(buf_[bufStart_]);
    const auto len = head_.size();
    // The last four bytes are compared after each one is added, so the end is found even when it
    // is split between two fills.
    if (len >= 4 && head_.compare(len - 4, 4, "\r\n\r\n") == 0) {
      inHead_ = false;
      registry_.headComplete(fd_);
    }
  }
  std::memcpy(ptr, buf_.get() + bufStart_, n);
  bufStart_ += n;
  bytesRead_ += n;
  return static_cast<ssize_t>(n);
}

void ConnectionStream::trackOutput(const char* ptr, size_t size) {
  // Finds the status code and the end of the reply head, which cpp-httplib
  // may write in pieces.
  static constexpr char kEnd[] = "\r\n\r\n";
  for (std::size_t i = 0; i < size && inReplyHead_; ++i) {
    if (statusLine_.size() < 12) statusLine_.push_back(ptr[i]);
    // In "HTTP/1.1 200" the first 12 characters reach the end of the code, which starts at index
    // 9, so atoi reads "200".
    if (statusLine_.size() == 12 && status_ == 0) status_ = std::atoi(statusLine_.c_str() + 9);
    // Counts how much of kEnd has matched, across calls. After "\r\n" an 'X' drops the count from
    // 2 to 0, while a '\r' that does not fit counts as a new start and gives 1.
    replyHeadMatch_ =
        ptr[i] == kEnd[replyHeadMatch_] ? replyHeadMatch_ + 1 : (ptr[i] == '\r' ? 1 : 0);
    if (replyHeadMatch_ == 4) {
      inReplyHead_ = false;
      if (status_ >= 100 && status_ < 200) {
        // An interim reply (100 Continue): the real one follows.
        inReplyHead_ = true;
        status_ = 0;
        statusLine_.clear();
        replyHeadMatch_ = 0;
      }
    }
  }
}

// Sends everything or returns -1; a short count is never reported. For TLS the first loop sends it
// all and the second has nothing left to do.
ssize_t ConnectionStream::sendAll(const char* ptr, size_t size) {
  std::size_t done = 0;
  while (ssl_ != nullptr && done < size) {
    ERR_clear_error();
    // After a wait, done is unchanged, so the same pointer and length are passed again, as OpenSSL
    // by default requires of a repeated write. kSendPiece also keeps the length within an int.
    const int n = SSL_write(ssl_, ptr + done, static_cast<int>(std::min(size - done, kSendPiece)));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (!tlsWait(SSL_get_error(ssl_, n), timeoutMs_)) {
      clientGone_ = true;
      return -1;
    }
  }
  while (done < size) {
    const std::size_t piece = std::min(size - done, kSendPiece);
    // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of a SIGPIPE, which
    // would by default end the process.
    const ssize_t n = ::send(fd_, ptr + done, piece, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (pollFor(fd_, POLLOUT, timeoutMs_) > 0) continue;
    }
    if (n <= 0) {
      clientGone_ = true;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (dead_) return -1;
  // Reports success so that cpp-httplib carries on normally while its reply is dropped after
  // writeRaw.
  if (swallow_) return static_cast<ssize_t>(size);
  if (size > 0) lastWrite_ = std::chrono::steady_clock::now();
  if (!resetAfter_) {
    if (inReplyHead_) trackOutput(ptr, size);
    return sendAll(ptr, size);
  }
  // Split into head and body so the reset lands after exactly N body bytes.
  std::size_t head = 0;
  while (inReplyHead_ && head < size) trackOutput(ptr + head++, 1);
  if (head > 0 && sendAll(ptr, head) < 0) return -1;
  std::size_t body = size - head;
  // Cannot go below zero: while resetAfter_ is set, no more than room is added to replyBodyBytes_.
  const std::uint64_t room = *resetAfter_ - replyBodyBytes_;
  // With a limit of 100, a first write of a 200-byte head and 500 body bytes gives room 100 and
  // now 100; the other 400 bytes are held back or never sent.
  const std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(body, room));
  if (now > 0 && sendAll(ptr + head, now) < 0) return -1;
  replyBodyBytes_ += now;
  if (!inReplyHead_ && replyBodyBytes_ >= *resetAfter_ && holdGate_ != nullptr) {
    // Cleared before the hold, so the stop happens once and later writes take the plain path
    // above.
    resetAfter_.reset();
    if (!hold()) {
      reset();
      return -1;
    }
    const std::size_t rest = body - now;
    if (rest > 0 && sendAll(ptr + head + now, rest) < 0) return -1;
    replyBodyBytes_ += rest;
    return static_cast<ssize_t>(size);
  }
  // A limit of 0 resets as soon as the reply head has gone out, even if no body follows. A body
  // shorter than the limit never gets here.
  if (!inReplyHead_ && replyBodyBytes_ >= *resetAfter_) {
    if (stallBeforeReset_.count() > 0) pause(stallBeforeReset_);
    reset();
    return -1;
  }
  return static_cast<ssize_t>(size);
}

// Returns true when the gate releases or the limit passes, and the rest of the body then goes out.
// The loop is left by break, not return, so that gate.leave() matches gate.enter() on those paths
// too.
bool ConnectionStream::hold() {
  ReplyGate& gate = *holdGate_;
  holdGate_ = nullptr;
  const auto ticket = gate.enter();
  const auto deadline = holdLimit_.count() > 0 ? std::chrono::steady_clock::now() + holdLimit_
                                               : std::chrono::steady_clock::time_point::max();
  // The release, a client that leaves and a stop are all looked for every
  // few milliseconds: the gate cannot watch the socket.
  while (!gate.waitReleased(ticket, std::chrono::milliseconds(10))) {
    if (registry_.stopping() || std::chrono::steady_clock::now() >= deadline) break;
    // A zero timeout just samples the socket; the 10 ms wait at the gate sets the pace.
    const int r = pollFor(fd_, POLLRDHUP, 0);
    if (r > 0 && (r & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      clientGone_ = true;
      break;
    }
  }
  gate.leave();
  return !clientGone_ && !registry_.stopping();
}

// Calls sendAll directly, so a pending reset or hold does not act on these bytes. Later writes are
// swallowed even if this one failed, since a second reply must not follow a partial one.
bool ConnectionStream::writeRaw(const std::string& bytes) {
  if (!bytes.empty()) lastWrite_ = std::chrono::steady_clock::now();
  if (inReplyHead_) trackOutput(bytes.data(), bytes.size());
  const bool ok = sendAll(bytes.data(), bytes.size()) >= 0;
  swallow_ = true;
  closeAfter_ = true;
  return ok;
}

void ConnectionStream::reset() {
  if (dead_) return;
  // Let what was written reach the client before the reset; a reset drops
  // unsent data.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int queued = 0;
  while (!clientGone_ && ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0 &&
         std::chrono::steady_clock::now() < deadline && !registry_.stopping()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  registry_.close(fd_, true);
  dead_ = true;
  resetSent_ = true;
}

bool ConnectionStream::pause(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // The remaining time is cut to whole milliseconds, so 7.6 ms reads as 7. Polling for 8 ends
    // past the deadline instead of just short of it.
    const int r = pollFor(fd_, POLLIN | POLLRDHUP, static_cast<int>(left.count()) + 1);
    // A timeout goes back to the deadline check, which alone decides that the pause is complete.
    if (r <= 0) continue;
    if (registry_.stopping()) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    // A TLS client's last bytes (its close alert) stay unread before the
    // end of stream, so the end is seen in the poll's answer too.
    if (n == 0 || (r & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ||
        (n < 0 && errno != EAGAIN && errno != EINTR)) {
      clientGone_ = true;
      return false;
    }
    // The client sent more (a pipelined request): nothing to watch for until
    // the deadline but the stop.
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
  }
}

bool ConnectionStream::waitForRequest() {
  if (dead_) return false;
  // The first request keeps the head deadline set by the constructor, so time spent on the TLS
  // handshake counts against it. Later requests get a new deadline when their first bytes are
  // seen.
  const bool first = std::exchange(firstRequest_, false);
  const auto startHead = [&] {
    if (!first) headDeadline_ = std::chrono::steady_clock::now() + timeouts_.head;
    return true;
  };
  if (pending()) return startHead();  // pipelined
  int waitMs = static_cast<int>(std::min<long long>(timeouts_.keepAlive.count(), INT_MAX));
  if (first) {
    waitMs = static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(headDeadline_ -
                                                                 std::chrono::steady_clock::now())
               .count()));
  }
  // Marked as waiting just while no request has begun; the mark is taken off once a byte has been
  // seen.
  registry_.setWaiting(fd_, true);
  const int r = pollFor(fd_, POLLIN, waitMs);
  if (r <= 0 || registry_.stopping()) return false;
  // A client closing an idle connection is no request, nor is an eviction.
  char c;
  if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
  registry_.setWaiting(fd_, false);
  return startHead();
}

// Drops whatever the buffer holds and reads raw socket bytes, undecrypted for TLS, so nothing may
// be read from the stream as a request afterwards.
void ConnectionStream::lingeringClose() {
  if (dead_) return;
  if (ssl_ != nullptr) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // close_notify, if it fits; no wait for the client's
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The client may still be sending what this reply answers before reading
  // it; on a busy machine it can pause for a while, and closing on it then
  // resets the connection before it reads the reply.
  while (std::chrono::steady_clock::now() < deadline && !registry_.stopping()) {
    // The three seconds are checked between waits, so a wait begun at 2.9 s can last until about
    // 4.9 s. Two seconds of silence end the loop earlier.
    if (pollFor(fd_, POLLIN, 2000) <= 0) break;
    const ssize_t n = ::recv(fd_, buf_.get(), kReadBuffer, 0);
    if (n <= 0) break;
  }
}

// If the socket gives no address, ip and port are left as the caller set them.
void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressOf(ss, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressOf(ss, ip, port);
}

}  // namespace vok::emulator
