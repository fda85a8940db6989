#include "emulator/HttpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "emulator/ConnectionStream.h"
#include "emulator/ConnectionThreads.h"
#include "emulator/Md5.h"
#include "emulator/RequestHead.h"

namespace vok::emulator {
namespace {

// A signed URL is as good as a credential: keep its signature out of logs.
std::string redactSignature(std::string target) {
  const auto pos = target.find("Signature=");
  if (pos != std::string::npos) {
    const auto end = target.find('&', pos);
    target.replace(pos + 10, end == std::string::npos ? std::string::npos : end - pos - 10, "***");
  }
  return target;
}

}  // namespace

HttpServer::HttpServer(Journal& journal, const EmulatorOptions& options)
    : journal_(journal),
      options_(options),
      sockets_(options.maxConnections),
      idPrefix_(randomHex(4)) {
  // Only the values cpp-httplib puts into Keep-Alive headers; the loops
  // below keep their own.
  set_keep_alive_max_count(1000000);
  set_keep_alive_timeout(std::max<long long>(1, options.keepAliveTimeout.count() / 1000));
}

void HttpServer::serve() {
  const int listening = svr_sock_.exchange(INVALID_SOCKET);
  // A burst of new connections must not be dropped by cpp-httplib's backlog of 5.
  ::listen(listening, SOMAXCONN);
  listenSock_ = listening;
  serving_ = true;
  {
    ConnectionThreads threads;
    while (!stopping_.load()) {
      pollfd p{listening, POLLIN, 0};
      // The timeout only guards against a missed wake-up at stop.
      if (::poll(&p, 1, 1000) <= 0 || stopping_.load()) continue;
      const int sock = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (sock < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory: make room by closing the longest
          // idle connection, or wait a moment for one to end.
          if (!sockets_.evictOne()) ::poll(nullptr, 0, 10);
        }
        continue;  // ECONNABORTED, EINTR and the like: the next one
      }
      if (sockets_.admit(sock) != SocketRegistry::Admission::Admitted) {
        refuse(sock);
        continue;
      }
      if (!threads.start([this, sock] { serveConnection(sock); })) {
        sockets_.close(sock, false);
      }
    }
    threads.waitForAll();
  }
  ::close(listenSock_.exchange(-1));
  serving_ = false;
}

void HttpServer::shutdownAll() {
  // Wakes the accept loop, which closes the socket itself once it sees the
  // stop: so the descriptor is still ours here.
  if (const int s = listenSock_.load(); s >= 0) ::shutdown(s, SHUT_RDWR);
  stopping_ = true;
  sockets_.stopAll();
}

void HttpServer::refuse(int sock) {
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

void HttpServer::serveConnection(int sock) noexcept {
  try {
    runConnection(sock);
  } catch (...) {
    // Out of memory on this connection: it ends, the others go on.
    sockets_.close(sock, true);
  }
}

void HttpServer::runConnection(int sock) {
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{static_cast<time_t>(kIoTimeout.count() / 1000), 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  ConnectionStream strm(sock, nextConnection_++, sockets_,
                        {kIoTimeout, options_.headTimeout, options_.keepAliveTimeout});
  bool lingering = false;
  while (strm.waitForRequest()) {
    const auto arrival = std::chrono::steady_clock::now();
    const auto sequence = journal_.arrive();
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
      journal_.abandon();
      break;
    }
    if (strm.headOverflow() && strm.status() == 0 && !strm.dead()) {
      const std::string body =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>RequestHeaderSectionTooLarge"
          "</Code><Message>The request head is too large.</Message><Resource></Resource>"
          "<RequestId>" +
          std::string(id) + "</RequestId></Error>";
      strm.writeRaw(
          "HTTP/1.1 431 Request Header Fields Too Large\r\nx-vok-request-id: " + std::string(id) +
          "\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body);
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

void HttpServer::record(ConnectionStream& strm, std::uint64_t sequence,
                        std::chrono::steady_clock::time_point arrival) {
  JournalEntry e;
  e.sequence = sequence;
  e.arrival = arrival;
  e.end = std::chrono::steady_clock::now();
  e.connectionId = strm.id();
  e.status = strm.status();
  e.clientClosedEarly = strm.clientGone() && !strm.replyComplete();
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
    std::fprintf(stderr, "vok-emulator: #%llu conn %llu %s %s -> %d (%llu body bytes, %lld ms)%s\n",
                 static_cast<unsigned long long>(e.sequence),
                 static_cast<unsigned long long>(e.connectionId), e.method.c_str(),
                 redactSignature(e.target).c_str(), e.status,
                 static_cast<unsigned long long>(e.bodyLength), static_cast<long long>(ms.count()),
                 e.clientClosedEarly ? " client closed early" : "");
  }
  journal_.finish(std::move(e));
}

}  // namespace vok::emulator
