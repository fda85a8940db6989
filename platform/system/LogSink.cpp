#include "platform/system/LogSink.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

#include "vok/VOKThreadSafety.h"

namespace vok::platform {
namespace {

using SinkPtr = std::shared_ptr<const LogSinkFunction>;

// Readers copy the pointer out under the lock and call without it, so a sink
// being replaced stays alive until the calls already inside it return, and a
// sink may log itself. Never destroyed: worker threads may log during exit.
Locked<SinkPtr>& slot() {
  static auto* const instance = new Locked<SinkPtr>;
  return *instance;
}

long threadId() {
  thread_local const long id = static_cast<long>(syscall(SYS_gettid));
  return id;
}

// One write per line, so lines of concurrent threads never interleave.
void writeStandardError(std::string_view line) {
  const std::string text = standardErrorLine(line);
  const char* data = text.data();
  std::size_t left = text.size();
  while (left != 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

std::string standardErrorLine(std::string_view line) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char prefix[96];
  const int length =
      std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ [%ld:%ld] ",
                    utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                    utc.tm_sec, static_cast<int>(millis), static_cast<long>(getpid()), threadId());
  std::string text;
  text.reserve(static_cast<std::size_t>(length) + line.size() + 1);
  text.append(prefix, static_cast<std::size_t>(length));
  text.append(line);
  text.push_back('\n');
  return text;
}

void setLogSink(LogSinkFunction sink) {
  SinkPtr next;
  if (sink) next = std::make_shared<const LogSinkFunction>(std::move(sink));
  // The old sink is released after the lock, in case its destructor logs.
  slot().with([&](SinkPtr& current) { std::swap(current, next); });
}

void writeLogLine(std::string_view line) {
  const SinkPtr sink = slot().with([](const SinkPtr& current) { return current; });
  if (sink) {
    (*sink)(line);
  } else {
    writeStandardError(line);
  }
}

}  // namespace vok::platform
