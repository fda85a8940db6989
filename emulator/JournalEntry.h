#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vok::emulator {

// One request as the emulator saw it, recorded when it ended.
struct JournalEntry {
  std::uint64_t sequence = 0;  // arrival order, from 1
  std::string method;
  std::string target;                                        // path and query exactly as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::uint64_t bodyLength = 0;                              // request body bytes received
  std::string bodyMD5;                                       // hex, of those bytes
  int status = 0;                                            // 0 when no reply was sent
  std::chrono::steady_clock::time_point arrival, end;
  std::uint64_t connectionId = 0;    // one id per TCP connection
  bool clientClosedEarly = false;    // the client went away before the reply was complete
  bool resetSent = false;            // the emulator reset the connection (a fault) ...
  std::uint64_t replyBodyBytes = 0;  // ... after this many reply body bytes

  // First header of that name (case-insensitive), or empty.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

}  // namespace vok::emulator
