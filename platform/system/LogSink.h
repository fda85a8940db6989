// Where the library's log lines go: standard error by default, or a function
// the application installs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vok::platform {

using LogSinkFunction = std::function<void(std::string_view line)>;

// Installs `sink`; an empty function restores standard error. Safe while
// other threads log: a line already being written may still reach the sink
// that was replaced.
void setLogSink(LogSinkFunction sink);
// Hands one line (no trailing line feed) to the current sink.
void writeLogLine(std::string_view line);
// The default sink's form of a line: "2026-01-31T12:00:00.123Z [pid:tid] text\n".
std::string standardErrorLine(std::string_view line);

}  // namespace vok::platform
