#pragma once

#include <atomic>
#include <chrono>

#include "emulator/HTTPDate.h"

namespace vok::emulator {

// The service's clock, which tests may shift (Date skew, expiry,
// Last-Modified).
class ServiceClock {
 public:
  SysSeconds now() const {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
           std::chrono::seconds(offset_.load());
  }
  void setOffset(std::chrono::seconds offset) { offset_ = offset.count(); }

 private:
  std::atomic<long long> offset_{0};
};

}  // namespace vok::emulator
