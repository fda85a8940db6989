// The library's switchable log. Every debug line goes through LogD as
// "VOK_DEBUG: <message>" and is written only while isEnableLog is on (off at
// load). The message is written as it is, never used as a format.
#pragma once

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

  // The text that stands for an Authorization value or a token in log lines.
  static const char* maskText();
  // Text form of a header map for log lines, with the Authorization value
  // (any letter case) replaced by maskText().
  static std::string describeHeaders(const VOKStringMap& headers);
};
