#include "emulator/ConnectionThreads.h"

#include <memory>
#include <new>
#include <system_error>

namespace vok::emulator {

ConnectionThreads::~ConnectionThreads() { waitForAll(); }

void ConnectionThreads::reap() {
  std::vector<std::thread> done;
  {
    vok::MutexLock lock(mutex_);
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

bool ConnectionThreads::start(std::function<void()> fn) {
  reap();
  try {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    vok::MutexLock lock(mutex_);
    const auto id = next_++;
    finished_.reserve(running_.size() + 1);  // so the finishing thread never allocates
    auto [it, added] = running_.try_emplace(id);
    try {
      it->second = std::thread([this, id, task] {
        (*task)();
        vok::MutexLock l(mutex_);
        finished_.push_back(id);
        idle_.notifyAll();
      });
    } catch (...) {
      running_.erase(it);
      throw;
    }
    return true;
  } catch (const std::system_error&) {
    return false;  // no thread to be had: only this connection is refused
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool ConnectionThreads::waitForOneToEnd(std::chrono::milliseconds timeout) {
  vok::MutexLock lock(mutex_);
  return idle_.waitFor(lock, timeout, [&]() VOK_REQUIRES(mutex_) { return !finished_.empty(); });
}

void ConnectionThreads::waitForAll() {
  {
    vok::MutexLock lock(mutex_);
    idle_.wait(lock, [&]() VOK_REQUIRES(mutex_) { return finished_.size() == running_.size(); });
  }
  reap();
}

}  // namespace vok::emulator
