#include "files/TransferRun.h"

#include <algorithm>

namespace vok::files {

TransferRun::TransferRun(Settings settings)
    : settings_(std::move(settings)),
      maxHelpers_(static_cast<std::size_t>(std::max(settings_.inFlight, 1))) {}

void TransferRun::execute(TransferPlan& plan) {
  if (maxHelpers_ <= 1) return executeInTurn(plan);
  dispatch(plan);
  {
    vok::MutexLock lock(mutex_);
    closing_ = true;
    work_.notifyAll();
  }
  for (auto& helper : helpers_) helper.join();
  helpers_.clear();
  vok::MutexLock lock(mutex_);
  closing_ = false;
  woken_ = false;
  toSend_.clear();
  ended_.clear();
}

void TransferRun::executeInTurn(TransferPlan& plan) {
  while (!stopped()) {
    const TransferStep step = plan.next();
    // Nothing else runs: a step to wait for would never come.
    if (step.kind != TransferStep::Kind::send || !plan.prepare(step)) return;
    if (!plan.perform(step) || failed() || !plan.finished(step)) return;
  }
}

void TransferRun::dispatch(TransferPlan& plan) {
  bool more = true;
  for (;;) {
    while (more && !stopped()) {
      {
        vok::MutexLock lock(mutex_);
        if (out_ >= maxHelpers_) break;
      }
      const TransferStep step = plan.next();
      if (step.kind == TransferStep::Kind::wait) break;
      more = step.kind == TransferStep::Kind::send && plan.prepare(step);
      if (!more) break;
      vok::MutexLock lock(mutex_);
      toSend_.push_back(step);
      ++out_;
      // Another thread only when no idle one could take the step.
      if (idle_ < toSend_.size() && helpers_.size() < maxHelpers_) {
        helpers_.emplace_back([this, &plan] { help(plan); });
      }
      work_.notifyOne();
    }
    std::deque<std::pair<TransferStep, bool>> ended;
    {
      vok::MutexLock lock(mutex_);
      // Nothing out: done, or waiting for a step that only a wake-up could
      // bring and none came.
      if (out_ == 0 && (!more || stopped() || !woken_)) return;
      while (ended_.empty() && !woken_) changed_.wait(lock);
      woken_ = false;
      ended.swap(ended_);
      out_ -= ended.size();
    }
    for (const auto& [step, ok] : ended) {
      if (ok && !failed() && !plan.finished(step)) more = false;
    }
  }
}

void TransferRun::help(TransferPlan& plan) {
  vok::MutexLock lock(mutex_);
  for (;;) {
    while (toSend_.empty() && !closing_) {
      ++idle_;
      work_.wait(lock);
      --idle_;
    }
    if (toSend_.empty()) return;
    const TransferStep step = toSend_.front();
    toSend_.pop_front();
    lock.unlock();
    const bool ok = plan.perform(step);
    lock.lock();
    ended_.emplace_back(step, ok);
    changed_.notifyOne();
  }
}

void TransferRun::wake() {
  vok::MutexLock lock(mutex_);
  woken_ = true;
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
  const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(bytes_, 0));
  const std::uint64_t length = length_;
  // Through the gate, right before the call: once a cancel is marked no call
  // starts, also for a step that waited for the lock meanwhile.
  if (!callOut([&] {
        if (call) call(bytes, length);
      })) {
    return;
  }
  if (thenReport) reportLocked();
}

void TransferRun::reportLocked() {
  if (!settings_.progress || length_ == 0 || stopped()) return;
  const float fraction = static_cast<float>(static_cast<double>(std::max<std::int64_t>(bytes_, 0)) /
                                            static_cast<double>(length_));
  if (fraction > reported_ && callOut([&] { settings_.progress(fraction); })) reported_ = fraction;
}

}  // namespace vok::files
