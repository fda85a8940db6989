// Helpers shared by the transport tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "EmulatorEnvironment.h"
#include "vok/VOKURLRequest.h"

namespace vok::test {

// Generous: the machine may be busy, and a wait that succeeds returns early.
inline constexpr std::chrono::seconds kWait{20};

inline std::string objectURL(const std::string& bucket, const std::string& key) {
  return "http://" + bucket + "." + emulatorHostId() + "/" + key;
}

// A bucket never used before, hence a host name with no kept-alive
// connection: libcurl silently resends a request once when a reused
// connection dies before answering, which would hide a reset fault.
inline std::string freshBucket() {
  static std::atomic<int> next{0};
  return "fresh-" + std::to_string(++next);
}

inline emulator::Fault makeFault(emulator::FaultKind kind, std::string method = {},
                                 std::string targetPattern = {}) {
  emulator::Fault fault;
  fault.kind = kind;
  fault.method = std::move(method);
  fault.targetPattern = std::move(targetPattern);
  return fault;
}

inline VOKURLRequest makeRequest(const std::string& method, const std::string& url) {
  VOKURLRequest request(url, VOKURLRequest::ReloadIgnoringLocalCacheData, 0);
  request.setHTTPMethod(method);
  return request;
}

// A condition other threads change and tests wait for with a deadline.
class Signal {
 public:
  // Notifies under the lock: a waiter may destroy the signal as soon as it
  // sees the count.
  void set(std::function<void()> change = {}) {
    std::lock_guard lock(mutex_);
    if (change) change();
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(int count, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace vok::test
