#include "emulator/HTTPServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "emulator/ConnectionStream.h"
#include "emulator/Md5.h"
#include "emulator/ReplyHeaders.h"
#include "emulator/RequestHead.h"

namespace vok::emulator {
namespace {

// The cap, lowered to what the descriptor limit allows: connections beyond
// it would leave none for accept() and the stored objects' files.
int connectionCap(int wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return wanted;
  const auto allowed = static_cast<long long>(files.rlim_cur / 2);
  return static_cast<int>(std::clamp<long long>(allowed, 1, std::max(1, wanted)));
}

std::unique_ptr<TlsContext> tlsContext(const EmulatorOptions& o) {
  if (!o.tlsCertFile && !o.tlsKeyFile) return nullptr;
  if (!o.tlsCertFile || !o.tlsKeyFile) {
    throw std::runtime_error("TLS needs both a certificate and a key file");
  }
  return std::make_unique<TlsContext>(*o.tlsCertFile, *o.tlsKeyFile);
}

// A listening socket on host:port (0: any free port), or a message saying
// why there is none. SO_REUSEADDR only, so a restarted emulator binds at
// once over connections of the last one that linger, but never
// SO_REUSEPORT (cpp-httplib's default): with it a second emulator binds
// the same port too and the kernel splits the clients between the two.
int listenOn(const std::string& host, int port, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int r =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      r != 0) {
    why = ::gai_strerror(r);
    return -1;
  }
  int err = 0;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A burst of new connections must not be dropped by a short backlog.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) why = err == EADDRINUSE ? "address in use" : std::strerror(err);
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// A signed URL is as good as a credential: keep its signature out of logs.
std::string redactSignature(std::string target) {
  const auto pos = target.find("Signature=");
  if (pos != std::string::npos) {
    const auto end = target.find('&', pos);
    target.replace(pos + 10, end == std::string::npos ? std::string::npos : end - pos - 10, "***");
  }
  return target;
}

// Runs each task at once on the accept thread: the task is cpp-httplib's
// call of process_and_close_socket, which admits the connection and starts
// its thread, so a connection that cannot get one is refused alone and the
// accept thread never serves a client.
class InlineTasks final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}  // HTTPServer::serve waits for the connections
};

}  // namespace

HTTPServer::HTTPServer(Journal& journal, const EmulatorOptions& options)
    : journal_(journal),
      options_(options),
      tls_(tlsContext(options)),
      sockets_(connectionCap(options.maxConnections)),
      idPrefix_(randomHex(4)) {
  new_task_queue = [] { return new InlineTasks(); };
  // Only the values cpp-httplib puts into Keep-Alive headers and the new
  // socket's timeouts; the connection loop keeps its own limits.
  set_keep_alive_max_count(1000000);
  set_keep_alive_timeout(std::max<long long>(1, options.keepAliveTimeout.count() / 1000));
  set_read_timeout(kIoTimeout.count() / 1000);
  set_write_timeout(kIoTimeout.count() / 1000);
}

int HTTPServer::bindListener() {
  const auto& host = options_.bindAddress;
  std::string why;
  const int fd = listenOn(host, options_.port, why);
  if (fd < 0) {
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(options_.port) +
                             ": " + why);
  }
  // cpp-httplib's accept loop serves whatever socket it is given.
  svr_sock_ = fd;
  port_ = boundPort(fd);
  return port_;
}

void HTTPServer::serve() {
  for (;;) {
    listen_after_bind();
    vok::MutexLock lock(stopMutex_);
    if (stopping_) break;
    // cpp-httplib's accept loop gives up on an unexpected accept error; the
    // emulator goes on, on the same port.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.lock();
    if (stopping_) break;
    std::string why;
    const int fd = listenOn(options_.bindAddress, port_, why);
    if (fd >= 0) svr_sock_ = fd;
  }
  threads_.waitForAll();
  vok::MutexLock lock(stopMutex_);
  ended_ = true;
  endedChanged_.notifyAll();
}

void HTTPServer::shutdownAll() {
  vok::MutexLock lock(stopMutex_);
  stopping_ = true;
  sockets_.stopAll();
  // stop() acts only while the accept loop runs; it may be between two
  // runs. Only stop() clears the socket and serve() binds under the lock,
  // so a stopped loop is never stopped twice.
  while (!ended_) {
    if (is_running() && svr_sock_ != INVALID_SOCKET) stop();
    endedChanged_.waitFor(lock, std::chrono::milliseconds(50),
                          [&]() VOK_REQUIRES(stopMutex_) { return ended_; });
  }
}

bool HTTPServer::process_and_close_socket(socket_t sock) {
  if (sockets_.admit(sock) != SocketRegistry::Admission::Admitted) {
    refuse(sock);
    return true;
  }
  const auto serve = [this, sock] { serveConnection(sock); };
  if (threads_.start(serve)) return true;
  // No thread to be had (memory or a process limit): free one by closing
  // the connection that has waited longest, and try once more.
  if (sockets_.evictOne() && threads_.waitForOneToEnd(std::chrono::seconds(1)) &&
      threads_.start(serve)) {
    return true;
  }
  sockets_.close(sock, false);
  return true;
}

void HTTPServer::refuse(int sock) {
  // Never blocks the accept loop: what does not fit the send buffer is dropped.
  static const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>ServiceUnavailable</Code>"
      "<Message>Too many connections; try again.</Message><Resource></Resource><RequestId>"
      "</RequestId></Error>";
  static const std::string reply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/xml\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  [[maybe_unused]] const auto sent =
      ::send(sock, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(sock, SHUT_WR);
  ::close(sock);
}

void HTTPServer::serveConnection(int sock) noexcept {
  try {
    runConnection(sock);
  } catch (...) {
    // Out of memory on this connection: it ends, the others go on.
    sockets_.close(sock, true);
  }
}

void HTTPServer::runConnection(int sock) {
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{static_cast<time_t>(kIoTimeout.count() / 1000), 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  ConnectionStream strm(sock, nextConnection_++, sockets_,
                        {kIoTimeout, options_.headTimeout, options_.keepAliveTimeout});
  if (tls_ && !strm.startTls(tls_->get())) {
    sockets_.close(sock, false);
    return;
  }
  bool lingering = false;
  while (strm.waitForRequest()) {
    const auto arrival = std::chrono::steady_clock::now();
    const auto sequence = journal_.arrive(arrival);
    char id[40];
    std::snprintf(id, sizeof id, "%s%012llx", idPrefix_.c_str(),
                  static_cast<unsigned long long>(nextRequest_++));
    strm.beginRequest(id);
    bool clientClose = false;
    const bool ok = process_request(strm, false, clientClose, [](httplib::Request& req) {
      // Ranges are answered by the service, not by cpp-httplib.
      req.ranges.clear();
    });
    if (strm.bytesRead() == 0) {
      journal_.abandon(sequence);
      break;
    }
    if (strm.headOverflow() && strm.status() == 0 && !strm.dead()) {
      const std::string body =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>RequestHeaderSectionTooLarge"
          "</Code><Message>The request head is too large.</Message><Resource></Resource>"
          "<RequestId>" +
          std::string(id) + "</RequestId></Error>";
      strm.writeRaw("HTTP/1.1 431 Request Header Fields Too Large\r\n" +
                    requestIdLines(std::string(id), options_.profile) +
                    "Content-Type: application/xml\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
    if (ok && !strm.dead() && strm.status() != 0 && !strm.clientGone()) strm.markReplyComplete();
    record(strm, sequence, arrival);
    if (!ok || clientClose || strm.closeAfter() || strm.clientGone()) {
      lingering = ok && !strm.clientGone() && strm.closeAfter();
      break;
    }
  }
  if (!strm.dead()) {
    if (lingering) strm.lingeringClose();
    sockets_.close(sock, false);
  }
}

void HTTPServer::record(ConnectionStream& strm, std::uint64_t sequence,
                        std::chrono::steady_clock::time_point arrival) {
  JournalEntry e;
  e.sequence = sequence;
  e.arrival = arrival;
  e.end = strm.lastWrite().value_or(std::chrono::steady_clock::now());
  e.connectionId = strm.id();
  e.status = strm.status();
  e.clientClosedEarly = strm.clientGone() && !strm.replyComplete();
  e.resetSent = strm.resetSent();
  e.replyBodyBytes = strm.replyBodyBytes();
  e.bodyLength = strm.bodyLength();
  e.bodyMD5 = strm.bodyMd5();
  // Method, target and headers exactly as sent, also for a request that
  // cpp-httplib refused to parse.
  RequestHead head = RequestHead::parse(strm.head());
  e.method = std::move(head.method);
  e.target = std::move(head.target);
  e.headers = std::move(head.headers);
  if (options_.verbose) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.end - e.arrival);
    const std::string reset =
        e.resetSent ? " reset after " + std::to_string(e.replyBodyBytes) + " reply body bytes" : "";
    std::fprintf(stderr,
                 "vok-emulator: #%llu conn %llu %s %s -> %d (%llu body bytes, %lld ms)%s%s\n",
                 static_cast<unsigned long long>(e.sequence),
                 static_cast<unsigned long long>(e.connectionId), e.method.c_str(),
                 redactSignature(e.target).c_str(), e.status,
                 static_cast<unsigned long long>(e.bodyLength), static_cast<long long>(ms.count()),
                 e.clientClosedEarly ? " client closed early" : "", reset.c_str());
  }
  journal_.finish(std::move(e));
}

}  // namespace vok::emulator
