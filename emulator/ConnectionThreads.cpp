#include "emulator/ConnectionThreads.h"

#include <memory>
#include <system_error>

namespace vok::emulator {

ConnectionThreads::~ConnectionThreads() { shutdown(); }

void ConnectionThreads::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    for (auto id : finished_) {
      auto it = running_.find(id);
      if (it != running_.end()) {
        done.push_back(std::move(it->second));
        running_.erase(it);
      }
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

void ConnectionThreads::enqueue(std::function<void()> fn) {
  reap();
  std::lock_guard lock(mutex_);
  const auto id = next_++;
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  try {
    running_.emplace(id, std::thread([this, id, task] {
                       (*task)();
                       std::lock_guard l(mutex_);
                       finished_.push_back(id);
                       idle_.notify_all();
                     }));
  } catch (const std::system_error&) {
    // No thread to be had: the connection is served on the accept thread.
    mutex_.unlock();
    (*task)();
    mutex_.lock();
  }
}

void ConnectionThreads::shutdown() {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return finished_.size() == running_.size(); });
  }
  reap();
}

}  // namespace vok::emulator
