#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vok::emulator {

enum class FaultKind {
  ErrorStatus,       // answer with status and errorCode
  ResetBeforeReply,  // read the request, then reset the connection
  ResetAfterBytes,   // normal reply, connection reset after afterBytes body bytes
  Delay,             // wait delay, then the normal reply
  StallAfterBytes,   // normal reply, but after afterBytes body bytes nothing for delay, then reset
  Stall,             // send nothing for delay, then close
  Scripted,          // write the scripted reply
  // normal reply, but after afterBytes body bytes the rest waits until
  // Emulator::releaseHeldReplies() (or, when delay is set, until it has
  // passed), then goes out; a client that leaves meanwhile gets a reset
  HoldAfterBytes,
  // the request is served, but its whole reply waits as with HoldAfterBytes
  // (for a reply without a body, whose head alone completes it)
  Hold,
};

// A reply written exactly as given (no request id, no extra headers), after
// which the connection is closed.
struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;            // chunked transfer coding instead of Content-Length
  bool oversizedHeader = false;    // adds one header line of 1 MiB
  std::optional<std::string> raw;  // these bytes instead of an HTTP reply
};

struct Fault {
  std::string method;         // empty: any
  std::string targetPattern;  // std::regex searched in the target; empty: any
  int skip = 0;               // the first N matching requests pass untouched...
  int count = 1;              // ...then the next N get the fault
  FaultKind kind = FaultKind::ErrorStatus;
  int status = 500;                         // ErrorStatus
  std::string errorCode = "InternalError";  // ErrorStatus
  std::uint64_t afterBytes = 0;             // ResetAfterBytes, StallAfterBytes, HoldAfterBytes
  std::chrono::milliseconds delay{0};       // Delay, Stall, StallAfterBytes, HoldAfterBytes
  ScriptedReply scripted;                   // Scripted
};

}  // namespace vok::emulator
