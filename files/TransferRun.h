// What every long transfer shares, whatever it moves: its steps sent up to N
// at a time, the first failure held, a cancel that stops the rest, and a
// progress that never goes down. What the steps are, how each one's request
// is built and what its result means is the plan's (TransferPlan): one plan
// per kind of transfer, the run the same for all.
//
// Threads: execute() blocks its caller. With one step in flight every step
// runs on the calling thread; with more, the calling thread asks the plan
// for steps, prepares each and takes each one's result (finished), and up
// to N helper threads send them (perform), each a blocking send. The
// application's calls (progress and those given to say()) come one at a
// time, under the progress lock, each through the cancel's gate: none starts
// once the transfer is cancelled, and a cancel waits for one running.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "files/TransferCancel.h"
#include "vok/VOKThreadSafety.h"
#include "vok/VOKTypes.h"

namespace vok::files {

// One request of a transfer: `count` units from `index` (ranges of a
// download, a part of an upload), as the plan numbers them.
struct TransferStep {
  enum class Kind {
    send,  // this step is to be sent now
    wait,  // none yet: ask again once a step has ended or wake() was called
    done,  // none left
  };
  Kind kind = Kind::done;
  std::uint64_t index = 0;
  std::uint64_t count = 1;
};

class TransferPlan {
 public:
  virtual ~TransferPlan() = default;
  // The next step to send; it must not block.
  virtual TransferStep next() = 0;
  // On the calling thread, before the step is handed out: what it needs
  // first (its block of the file, its request); false after a failure, given
  // to the run's fail().
  virtual bool prepare(const TransferStep&) { return true; }
  // Sends the step, its request built from the plan's one description; on
  // any thread of the run. False when the step failed (given to the run's
  // fail()) or was stopped.
  virtual bool perform(const TransferStep& step) = 0;
  // On the calling thread, one at a time, after a step performed while the
  // run had not failed: takes its result; false after a failure.
  virtual bool finished(const TransferStep&) { return true; }
};

class TransferRun {
 public:
  struct Settings {
    int inFlight = 1;
    ProgressCallback progress{};
    // Asked from any thread: once cancelled, every step stops at its next
    // piece. None for a transfer that cannot be cancelled.
    std::shared_ptr<TransferCancel> cancel{};
  };

  explicit TransferRun(Settings settings);
  TransferRun(const TransferRun&) = delete;
  TransferRun& operator=(const TransferRun&) = delete;

  // Sends the plan's steps, up to inFlight at once, until it has none left
  // or the run stopped, and returns once every step handed out has ended.
  void execute(TransferPlan& plan) VOK_EXCLUDES(mutex_);
  // Steps that were not there may be now (the object's size became known).
  void wake() VOK_EXCLUDES(mutex_);

  bool cancelled() const { return settings_.cancel && settings_.cancel->cancelled(); }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  bool stopped() const { return failed() || cancelled(); }
  // The first failure wins; every step stops at its next piece.
  void fail(VOKErrorPtr error) VOK_EXCLUDES(mutex_);
  VOKErrorPtr firstError() VOK_EXCLUDES(mutex_);
  // The failure in place of whatever came first (a cancel is the reason
  // whatever a step stopped with).
  void replaceError(VOKErrorPtr error) VOK_EXCLUDES(mutex_);
  // A new attempt of the same transfer: no failure yet; progress goes on
  // from what was reported.
  void restart() VOK_EXCLUDES(mutex_);

  // A new attempt of `length` bytes with `bytes` of them already in place,
  // not yet reported.
  void begin(std::uint64_t length, std::uint64_t bytes) VOK_EXCLUDES(reportMutex_);
  // Bytes in place since, negative when a repeated send starts its step
  // over; reported when the share grew.
  void moved(std::int64_t delta) VOK_EXCLUDES(reportMutex_);
  // Runs `call` (the application's) unless the run is cancelled, one call
  // at a time with the progress; then, when `thenReport`, the progress.
  void say(const std::function<void(std::uint64_t bytes, std::uint64_t length)>& call,
           bool thenReport = false) VOK_EXCLUDES(reportMutex_);

 private:
  void executeInTurn(TransferPlan& plan);
  // The calling thread's part with helpers: steps out, results in.
  void dispatch(TransferPlan& plan) VOK_EXCLUDES(mutex_);
  void help(TransferPlan& plan) VOK_EXCLUDES(mutex_);
  void reportLocked() VOK_REQUIRES(reportMutex_);
  // The application's `call`, through the cancel's gate; false when
  // cancelled.
  template <class Call>
  bool callOut(Call&& call) {
    if (!settings_.cancel) {
      call();
      return true;
    }
    return settings_.cancel->pass(std::forward<Call>(call));
  }

  const Settings settings_;
  const std::size_t maxHelpers_;
  std::atomic<bool> failed_{false};

  vok::Mutex mutex_;
  // The calling thread waits on changed_ (a step ended, a wake-up), the
  // helpers on work_ (a step to send, the end).
  vok::CondVar changed_;
  vok::CondVar work_;
  VOKErrorPtr firstError_ VOK_GUARDED_BY(mutex_);
  // Steps handed out and not yet taken by a helper; steps performed, whether
  // they succeeded; how many are out; whether the helpers are to end.
  std::deque<TransferStep> toSend_ VOK_GUARDED_BY(mutex_);
  std::deque<std::pair<TransferStep, bool>> ended_ VOK_GUARDED_BY(mutex_);
  std::size_t out_ VOK_GUARDED_BY(mutex_) = 0;
  std::size_t idle_ VOK_GUARDED_BY(mutex_) = 0;
  bool closing_ VOK_GUARDED_BY(mutex_) = false;
  bool woken_ VOK_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> helpers_;

  vok::Mutex reportMutex_;
  std::uint64_t length_ VOK_GUARDED_BY(reportMutex_) = 0;
  std::int64_t bytes_ VOK_GUARDED_BY(reportMutex_) = 0;
  float reported_ VOK_GUARDED_BY(reportMutex_) = 0.0f;
};

}  // namespace vok::files
