#include "emulator/FaultInjector.h"

#include <cstdio>

#include "emulator/ConnectionStream.h"

namespace vok::emulator {
namespace {

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    // Other codes get a filler phrase; clients act on the number.
    default:
      return "Status";
  }
}

// Builds the whole reply in memory. A chunked body goes out as one chunk with its size in hex: 26
// bytes give "1a", the body, then the closing "0" chunk. An empty body skips the first part, as a
// chunk of size zero would already end the reply.
std::string scriptedBytes(const ScriptedReply& s) {
  std::string out = "HTTP/1.1 " + std::to_string(s.status) + " " + reasonPhrase(s.status) + "\r\n";
  for (const auto& [k, v] : s.headers) out += k + ": " + v + "\r\n";
  if (s.oversizedHeader) out += "X-Oversized: " + std::string(1u << 20, 'a') + "\r\n";
  if (s.chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    if (!s.body.empty()) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", s.body.size());
      out += size + s.body + "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    out += "Content-Length: " + std::to_string(s.body.size()) + "\r\n\r\n" + s.body;
  }
  return out;
}

}  // namespace

bool FaultInjector::intercept(ServiceCall& c, const std::function<void(ServiceCall&)>& serve) {
  const auto fault = faults_.take(c.req.method, c.req.target);
  if (!fault) return false;
  const Fault& f = *fault;
  switch (f.kind) {
    case FaultKind::ErrorStatus:
      c.sendError(f.status, f.errorCode, "Injected fault.");
      return true;
    case FaultKind::ResetBeforeReply:
      c.drainBody();
      c.conn.reset();
      return true;
    case FaultKind::ResetAfterBytes:
      c.conn.resetAfterBodyBytes(f.afterBytes);
      return false;
    case FaultKind::StallAfterBytes:
      c.conn.resetAfterBodyBytes(f.afterBytes, f.delay);
      return false;
    case FaultKind::HoldAfterBytes:
      c.conn.holdAfterBodyBytes(f.afterBytes, held_, f.delay);
      return false;
    case FaultKind::Hold:
      serve(c);
      if (!c.conn.holdNow(held_, f.delay)) c.conn.reset();
      return true;
    case FaultKind::Delay:
      serve(c);
      // The reply is written once the handler returns; a client that left
      // meanwhile gets nothing.
      if (!c.conn.pause(f.delay)) c.conn.reset();
      return true;
    case FaultKind::Stall:
      c.drainBody();
      c.conn.pause(f.delay);
      c.conn.closeAfterReply();
      c.conn.writeRaw({});
      return true;
    case FaultKind::Scripted:
      c.drainBody();
      c.conn.writeRaw(f.scripted.raw ? *f.scripted.raw : scriptedBytes(f.scripted));
      return true;
  }
  return false;
}

}  // namespace vok::emulator
