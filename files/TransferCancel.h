// The cancel of one long transfer (a resumable upload, a download in
// ranges): a mark its steps look at before each piece, and the gate that
// every call of the application's (progress, head, resumed, the outcome)
// passes through, so that once cancel() has returned no such call starts.
//
// Threads: any. cancel() from a thread that is inside none of the
// application's callbacks (of any transfer or connection) also waits for a
// call running at that moment, so that once it returns none is running
// either; from inside one it returns at once: the call may be its own, or
// one that another thread's cancel is waiting for. A call must therefore
// never wait for a thread that cancels it from outside every callback.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "platform/loop/InsideCallback.h"
#include "vok/VOKThreadSafety.h"

namespace vok::files {

class TransferCancel {
 public:
  // `marked`, when given, is a mark held elsewhere (the handle's connection)
  // that counts as a cancel too; after setting it, call settle().
  explicit TransferCancel(std::function<bool()> marked = nullptr) : marked_(std::move(marked)) {}
  TransferCancel(const TransferCancel&) = delete;
  TransferCancel& operator=(const TransferCancel&) = delete;

  void cancel() VOK_EXCLUDES(mutex_) {
    {
      vok::MutexLock lock(mutex_);
      cancelled_.store(true, std::memory_order_release);
    }
    settle();
  }
  // Waits, as cancel() does, for a call that began before the mark.
  void settle() VOK_EXCLUDES(mutex_) {
    if (vok::platform::insideCallback()) return;
    vok::MutexLock lock(mutex_);
    idle_.wait(lock, [this]() VOK_REQUIRES(mutex_) { return running_ == 0; });
  }
  bool cancelled() const {
    return cancelled_.load(std::memory_order_acquire) || (marked_ && marked_());
  }

  // Runs `call` unless cancelled; false when it did not run.
  template <class Call>
  bool pass(Call&& call) VOK_EXCLUDES(mutex_) {
    if (!enter()) return false;
    struct Leave {
      TransferCancel& gate;
      ~Leave() { gate.leave(); }
    } leave{*this};
    const vok::platform::InsideCallback inside;
    std::forward<Call>(call)();
    return true;
  }

 private:
  bool enter() VOK_EXCLUDES(mutex_) {
    vok::MutexLock lock(mutex_);
    // Asked under the lock: a cancel either is seen here or waits for the call.
    if (cancelled()) return false;
    ++running_;
    return true;
  }
  void leave() VOK_EXCLUDES(mutex_) {
    vok::MutexLock lock(mutex_);
    if (--running_ == 0) idle_.notifyAll();
  }

  const std::function<bool()> marked_;
  std::atomic<bool> cancelled_{false};
  vok::Mutex mutex_;
  vok::CondVar idle_;
  int running_ VOK_GUARDED_BY(mutex_) = 0;
};

}  // namespace vok::files
