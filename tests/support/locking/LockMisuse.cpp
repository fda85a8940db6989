// Compiled, not run: with no VOK_MISUSE defined every use below is correct and
// must compile without a warning; each VOK_MISUSE value adds one misuse that
// the analysis must report (check_lock_misuse.sh holds the expected texts).
#include <chrono>
#include <deque>
#include <memory>

#include "vok/VOKThreadSafety.h"

namespace {

class Counter {
 public:
  void add(int n) VOK_EXCLUDES(mutex_) {
    vok::MutexLock lock(mutex_);
    addLocked(n);
    ready_.notifyAll();
  }

  int take() VOK_EXCLUDES(mutex_) {
    vok::MutexLock lock(mutex_);
    ready_.wait(lock, [&]() VOK_REQUIRES(mutex_) { return !values_.empty(); });
    const int value = values_.front();
    values_.pop_front();
    lock.unlock();
    // Work that must run without the lock, then back under it.
    lock.lock();
    ++taken_;
    return value;
  }

  bool waitAWhile() VOK_EXCLUDES(mutex_) {
    vok::MutexLock lock(mutex_);
    const auto ready = [&]() VOK_REQUIRES(mutex_) { return !values_.empty(); };
    return ready_.waitFor(lock, std::chrono::milliseconds(1), ready) ||
           ready_.waitUntil(lock, std::chrono::steady_clock::now(), ready);
  }

  bool tryCount() VOK_EXCLUDES(mutex_) {
    if (!mutex_.try_lock()) return false;
    ++taken_;
    mutex_.unlock();
    return true;
  }

  int peek() const VOK_EXCLUDES(mutex_) {
    vok::MutexLock lock(mutex_);
    return *shared_;
  }

  // Called on the thread that made the counter.
  int ownCount() {
    owner_.assertHeld();
    return ++ownTurns_;
  }

  int misuse() VOK_EXCLUDES(mutex_) {
#if VOK_MISUSE == 1  // a guarded field read without its lock
    return taken_;
#elif VOK_MISUSE == 2  // written after the scoped lock was let go
    vok::MutexLock lock(mutex_);
    lock.unlock();
    taken_ = 0;
    return 0;
#elif VOK_MISUSE == 3  // a helper that needs the lock called without it
    addLocked(1);
    return 0;
#elif VOK_MISUSE == 4  // a wait predicate that does not say it runs locked
    vok::MutexLock lock(mutex_);
    ready_.wait(lock, [&] { return !values_.empty(); });
    return 0;
#elif VOK_MISUSE == 5  // the lock taken twice
    vok::MutexLock lock(mutex_);
    vok::MutexLock again(mutex_);
    return 0;
#elif VOK_MISUSE == 6  // what a guarded pointer points to, without the lock
    return *shared_;
#elif VOK_MISUSE == 7  // a function that takes the lock called with it held
    vok::MutexLock lock(mutex_);
    add(1);
    return 0;
#elif VOK_MISUSE == 8  // taken by hand and never given back
    mutex_.lock();
    return 0;
#elif VOK_MISUSE == 9  // one thread's state touched where any thread may run
    return ownTurns_;
#else
    return 0;
#endif
  }

 private:
  void addLocked(int n) VOK_REQUIRES(mutex_) { values_.push_back(n); }

  mutable vok::Mutex mutex_;
  vok::CondVar ready_;
  std::deque<int> values_ VOK_GUARDED_BY(mutex_);
  int taken_ VOK_GUARDED_BY(mutex_) = 0;
  std::unique_ptr<int> shared_ VOK_PT_GUARDED_BY(mutex_) = std::make_unique<int>(0);
  vok::ThreadRole owner_;
  int ownTurns_ VOK_GUARDED_BY(owner_) = 0;
};

}  // namespace

int main() {
  Counter counter;
  counter.add(1);
  return counter.take() + counter.misuse() + (counter.waitAWhile() ? 1 : 0) +
         (counter.tryCount() ? 1 : 0) + counter.peek() + counter.ownCount();
}
