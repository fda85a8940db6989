// Captures the library's log lines for one test and switches logging on or off.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vok/VOKLog.h"

namespace vok::test {

class LogCapture {
 public:
  explicit LogCapture(bool enable = true) {
    VOKLog::setSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    VOKLog::enableLog(enable);
  }
  ~LogCapture() {
    VOKLog::enableLog(false);
    VOKLog::setSink({});
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& line) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vok::test
