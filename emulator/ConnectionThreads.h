#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vok::emulator {

// One thread per connection: an idle keep-alive client holds its thread,
// so a fixed pool would let a few idle clients starve the next one.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  ~ConnectionThreads() override;
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;  // waits for every connection to end

 private:
  void reap();  // joins the threads that have finished
  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::uint64_t, std::thread> running_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_ = 0;
};

}  // namespace vok::emulator
