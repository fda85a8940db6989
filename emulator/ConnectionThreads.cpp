/*
 * Runs each task on its own thread, kept in running_ under an id. A thread's last step is to list
 * its id in finished_; reap, called by start and waitForAll, joins those threads and drops them
 * from both lists.
 */
#include "emulator/ConnectionThreads.h"

#include <memory>
#include <new>
#include <system_error>

namespace vok::emulator {

ConnectionThreads::~ConnectionThreads() { waitForAll(); }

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
  // Joined outside the lock, so other threads can start or end meanwhile.
  for (auto& t : done) t.join();
}

bool ConnectionThreads::start(std::function<void()> fn) {
  reap();
  try {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    // Held until the thread is stored, so a task that ends at once cannot list its id before
    // running_ holds its thread.
    std::lock_guard lock(mutex_);
    const auto id = next_++;
    finished_.reserve(running_.size() + 1);  // so the finishing thread never allocates
    auto [it, added] = running_.try_emplace(id);
    try {
      it->second = std::thread([this, id, task] {
        (*task)();
        std::lock_guard l(mutex_);
        finished_.push_back(id);
        idle_.notify_all();
      });
    } catch (...) {
      // An entry without a thread would never finish, and waitForAll would wait forever.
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
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [&] { return !finished_.empty(); });
}

void ConnectionThreads::waitForAll() {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return finished_.size() == running_.size(); });
  }
  reap();
}

}  // namespace vok::emulator
