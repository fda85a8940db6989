// The library's switchable log. Every debug line goes through LogD as
// "VOK_DEBUG: <message>" and is written only while isEnableLog is on (off at
// load). The message is written as it is, never used as a format.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vok/VOKTypes.h"

class VOKLog {
 public:
  VOKLog() = delete;

  // Receives each finished line (without trailing line feed). Called on the
  // logging thread, possibly on several threads at once; the text is valid
  // only during the call. It must not throw: lines are also written from
  // inside callbacks of the HTTP layer.
  using Sink = std::function<void(std::string_view line)>;

  static void enableLog(bool enable);
  static void LogE(std::string_view message);
  static void LogD(std::string_view message);

  // Replaces where lines go; an empty function restores the default sink
  // (standard error, with a timestamp and process/thread prefix). Safe while
  // other threads log; a line written at that moment may still reach the old
  // sink.
  static void setSink(Sink sink);
  // Writes one line to the sink whatever the switch says (diagnostics).
  static void write(std::string_view line);

  // One request that went on the wire and ended, with a reply or without.
  struct Request {
    std::string method;
    std::string url;                 // a signed URL's signature and token replaced by maskText()
    long status = 0;                 // 0: no reply came
    std::int64_t bytesSent = 0;      // body bytes
    std::int64_t bytesReceived = 0;  // body bytes
    double seconds = 0;              // from start to end, connecting included
    std::string error;               // the transport error's text; "" with a reply
  };
  // Called once per request on the thread that ran it, whatever the log
  // switch says, possibly on several threads at once; the record is valid
  // only during the call, and the sink must not throw. Requests refused
  // before sending and cancelled ones are not reported. An empty function
  // removes it (the default: nothing is gathered).
  using RequestSink = std::function<void(const Request& request)>;
  static void setRequestSink(RequestSink sink);

  // The text that stands for an Authorization value or a token in log lines.
  static const char* maskText();
  // Text form of a header map for log lines, with the Authorization and
  // x-amz-security-token values (any letter case) replaced by maskText().
  static std::string describeHeaders(const VOKStringMap& headers);
};
