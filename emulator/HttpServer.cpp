#include "emulator/HttpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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

HttpServer::HttpServer(Journal& journal, bool verbose)
    : journal_(journal), verbose_(verbose), idPrefix_(randomHex(4)) {
  new_task_queue = [] { return new ConnectionThreads(); };
  // Only the values cpp-httplib puts into Keep-Alive and socket timeouts;
  // the connection loop below keeps its own.
  set_keep_alive_max_count(1000000);
  set_keep_alive_timeout(kIdleTimeout.count() / 1000);
  set_read_timeout(kIoTimeout.count() / 1000);
  set_write_timeout(kIoTimeout.count() / 1000);
}

void HttpServer::widenBacklog() {
  const socket_t s = svr_sock_;
  if (s != INVALID_SOCKET) ::listen(s, SOMAXCONN);
}

void HttpServer::shutdownAll() {
  stop();
  sockets_.stopAll();
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  if (!sockets_.add(sock)) {
    sockets_.close(sock, false);
    return false;
  }
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{static_cast<time_t>(kIoTimeout.count() / 1000), 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  ConnectionStream strm(sock, nextConnection_++, sockets_, kIoTimeout);
  bool lingering = false;
  while (strm.waitForRequest(kIdleTimeout)) {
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
          "<RequestId>" + std::string(id) + "</RequestId></Error>";
      strm.writeRaw("HTTP/1.1 431 Request Header Fields Too Large\r\nx-vok-request-id: " +
                    std::string(id) + "\r\nContent-Type: application/xml\r\nContent-Length: " +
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
  return true;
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
  if (verbose_) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.end - e.arrival);
    std::fprintf(stderr, "vok-emulator: #%llu conn %llu %s %s -> %d (%llu body bytes, %lld ms)%s\n",
                 static_cast<unsigned long long>(e.sequence),
                 static_cast<unsigned long long>(e.connectionId), e.method.c_str(),
                 redactSignature(e.target).c_str(), e.status,
                 static_cast<unsigned long long>(e.bodyLength),
                 static_cast<long long>(ms.count()),
                 e.clientClosedEarly ? " client closed early" : "");
  }
  journal_.finish(std::move(e));
}

}  // namespace vok::emulator
