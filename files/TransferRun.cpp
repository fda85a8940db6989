#include "files/TransferRun.h"

#include <algorithm>

namespace vok::files {

TransferRun::TransferRun(Settings settings)
    : settings_(std::move(settings)),
      maxHelpers_(static_cast<std::size_t>(std::max(settings_.inFlight, 1)) - 1) {
  vok::MutexLock lock(mutex_);
  helpers_.reserve(maxHelpers_);
}

void TransferRun::execute(TransferPlan& plan) {
  work(plan);
  // Helpers are started only by workers that have not ended yet, so once
  // every helper seen here has ended none is left.
  for (std::size_t joined = 0;; ++joined) {
    std::thread* helper = nullptr;
    {
      vok::MutexLock lock(mutex_);
      if (joined == helpers_.size()) {
        helpers_.clear();
        return;
      }
      helper = &helpers_[joined];
    }
    helper->join();
  }
}

void TransferRun::work(TransferPlan& plan) {
  for (;;) {
    TransferStep step;
    {
      vok::MutexLock lock(mutex_);
      for (;;) {
        if (stopped()) return;
        step = plan.next();
        if (step.kind != TransferStep::Kind::wait) break;
        ++idle_;
        changed_.wait(lock);
        --idle_;
      }
      if (step.kind == TransferStep::Kind::done) {
        changed_.notifyAll();
        return;
      }
      // Another thread only when no idle one could take the next step.
      if (idle_ == 0 && helpers_.size() < maxHelpers_) {
        helpers_.emplace_back([this, &plan] { work(plan); });
      }
    }
    const bool ok = plan.perform(step);
    {
      vok::MutexLock lock(mutex_);
      changed_.notifyAll();
    }
    if (!ok) return;
  }
}

void TransferRun::wake() {
  vok::MutexLock lock(mutex_);
  changed_.notifyAll();
}

void TransferRun::fail(VOKErrorPtr error) {
  vok::MutexLock lock(mutex_);
  if (!firstError_) firstError_ = std::move(error);
  failed_.store(true, std::memory_order_release);
  changed_.notifyAll();
}

VOKErrorPtr TransferRun::firstError() {
  vok::MutexLock lock(mutex_);
  return firstError_;
}

void TransferRun::replaceError(VOKErrorPtr error) {
  vok::MutexLock lock(mutex_);
  firstError_ = std::move(error);
  failed_.store(true, std::memory_order_release);
  changed_.notifyAll();
}

void TransferRun::restart() {
  vok::MutexLock lock(mutex_);
  firstError_ = nullptr;
  failed_.store(false, std::memory_order_release);
}

void TransferRun::begin(std::uint64_t length, std::uint64_t bytes) {
  vok::MutexLock lock(reportMutex_);
  length_ = length;
  bytes_ = static_cast<std::int64_t>(bytes);
}

void TransferRun::moved(std::int64_t delta) {
  vok::MutexLock lock(reportMutex_);
  bytes_ += delta;
  reportLocked();
}

void TransferRun::say(const std::function<void(std::uint64_t, std::uint64_t)>& call,
                      bool thenReport) {
  vok::MutexLock lock(reportMutex_);
  // Asked under the lock, right before the call: once a cancel is marked no
  // call starts, also for a step that waited for the lock meanwhile.
  if (cancelled()) return;
  if (call) call(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes_, 0)), length_);
  if (thenReport) reportLocked();
}

void TransferRun::reportLocked() {
  if (!settings_.progress || length_ == 0 || stopped()) return;
  const float fraction = static_cast<float>(static_cast<double>(std::max<std::int64_t>(bytes_, 0)) /
                                            static_cast<double>(length_));
  if (fraction > reported_) {
    reported_ = fraction;
    settings_.progress(fraction);
  }
}

}  // namespace vok::files
