#include "platform/loop/RunLoop.h"

#include <algorithm>
#include <climits>

#include "platform/http/HTTPTransfer.h"
#include "platform/http/TransportError.h"
#include "platform/http/VOKURLConnection.h"
#include "platform/loop/RunLoopImpl.h"

namespace vok::platform {

// ---- RunLoop ----

RunLoop::RunLoop() : impl_(std::make_shared<Impl>()) {}

RunLoop::~RunLoop() { impl_->shutdown(); }

RunLoop& RunLoop::current() {
  thread_local RunLoop loop;
  return loop;
}

void RunLoop::post(std::function<void()> event) { impl_->post(std::move(event)); }

bool RunLoop::hasPendingWork() const { return impl_->hasPendingWork(); }

bool RunLoop::runMode(Clock::time_point deadline) { return impl_->turn(deadline, false); }

void RunLoop::run() {
  // A nested turn stops once it can handle nothing more, even while the
  // outer transfers are still pending.
  while (impl_->hasPendingWork() && impl_->turn(Clock::time_point::max(), true)) {
  }
}

// ---- RunLoop::Impl ----

RunLoop::Impl::Impl() : multi(makeMulti()) { wakeTarget = multi.get(); }

RunLoop::Impl::~Impl() = default;

void RunLoop::Impl::wake() {
  MutexLock lock(mutex);
  if (wakeTarget != nullptr) curl_multi_wakeup(wakeTarget);
  // A nested turn, or a loop without a multi handle, waits on this one.
  wakeUp.notifyAll();
}

void RunLoop::Impl::post(std::function<void()> event) {
  {
    MutexLock lock(mutex);
    if (closed) return;
    events.push_back(std::move(event));
  }
  wake();
}

void RunLoop::Impl::requestCancel(std::shared_ptr<VOKURLConnection> connection) {
  {
    MutexLock lock(mutex);
    if (closed) return;
    cancels.push_back(std::move(connection));
  }
  wake();
}

bool RunLoop::Impl::hasPendingWork() const {
  if (transferCount.load(std::memory_order_acquire) > 0) return true;
  MutexLock lock(mutex);
  return !events.empty();
}

void RunLoop::Impl::addConnection(std::shared_ptr<VOKURLConnection> connection) {
  loopThread.assertHeld();
  waitingToStart.push_back(std::move(connection));
  transferCount.fetch_add(1, std::memory_order_acq_rel);
}

bool RunLoop::Impl::startWaiting() {
  if (waitingToStart.empty()) return false;
  bool handled = false;
  auto starting = std::move(waitingToStart);
  waitingToStart.clear();
  for (auto& connection : starting) {
    if (connection->isCancelled()) {
      transferCount.fetch_sub(1, std::memory_order_acq_rel);
      connection->drop();
      continue;
    }
    VOKErrorPtr error = multi ? connection->prepare()
                              : makeTransportError(CURLE_FAILED_INIT, "no libcurl multi handle");
    if (!error) {
      CURL* easy = connection->easyHandle();
      const CURLMcode rc = curl_multi_add_handle(multi.get(), easy);
      if (rc == CURLM_OK) {
        running.emplace(easy, std::move(connection));
        continue;
      }
      error = makeTransportError(CURLE_FAILED_INIT, curl_multi_strerror(rc),
                                 connection->originalRequest().URL());
    }
    transferCount.fetch_sub(1, std::memory_order_acq_rel);
    connection->fail(std::move(error));
    handled = true;
  }
  return handled;
}

void RunLoop::Impl::processCancels() {
  std::vector<std::shared_ptr<VOKURLConnection>> cancelled;
  {
    MutexLock lock(mutex);
    cancelled.swap(cancels);
  }
  for (auto& connection : cancelled) {
    auto easy = static_cast<CURL*>(connection->easyHandle());
    auto it = easy != nullptr ? running.find(easy) : running.end();
    if (it != running.end()) {
      curl_multi_remove_handle(multi.get(), easy);
      running.erase(it);
      transferCount.fetch_sub(1, std::memory_order_acq_rel);
    } else {
      auto waiting = std::find(waitingToStart.begin(), waitingToStart.end(), connection);
      if (waiting != waitingToStart.end()) {
        waitingToStart.erase(waiting);
        transferCount.fetch_sub(1, std::memory_order_acq_rel);
      }
    }
    connection->drop();
  }
}

bool RunLoop::Impl::collectFinished() {
  bool handled = false;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message dies with the handle's removal; copy what is needed.
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    auto it = running.find(easy);
    if (it == running.end()) continue;
    auto connection = std::move(it->second);
    running.erase(it);
    curl_multi_remove_handle(multi.get(), easy);
    transferCount.fetch_sub(1, std::memory_order_acq_rel);
    connection->finish(code);
    handled = true;
  }
  return handled;
}

void RunLoop::Impl::waitUntil(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return;
  // libcurl shortens the wait to its own next timeout; the cap only keeps
  // the conversion to int in range.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  // A transfer checks its stall limit only when libcurl runs it, and an idle
  // one sets no libcurl timer: wake often enough while any runs.
  const long long cap = running.empty() ? 60'000 : kIdleCheckInterval.count();
  const int timeoutMs = static_cast<int>(std::clamp<long long>(wait + 1, 1, cap));
  if (multi) {
    curl_multi_poll(multi.get(), nullptr, 0, timeoutMs, nullptr);
  } else {
    MutexLock lock(mutex);
    wakeUp.waitFor(lock, std::chrono::milliseconds(timeoutMs),
                   [&]() VOK_REQUIRES(mutex) { return !events.empty(); });
  }
}

bool RunLoop::Impl::turn(Clock::time_point deadline, bool untilIdle) {
  loopThread.assertHeld();
  if (performing) return nestedTurn(deadline, untilIdle);
  for (;;) {
    bool handled = startWaiting();
    processCancels();
    if (runPosted()) return true;
    if (multi && !running.empty()) {
      delivered = false;
      performing = true;
      int stillRunning = 0;
      curl_multi_perform(multi.get(), &stillRunning);
      performing = false;
      handled = delivered || handled;
      handled = collectFinished() || handled;
      processCancels();
    }
    if (handled) return true;
    // A cancel may have taken away the last pending item.
    if (untilIdle && !hasPendingWork()) return false;
    if (Clock::now() >= deadline) return false;
    waitUntil(deadline);
  }
}

bool RunLoop::Impl::runPosted() {
  std::function<void()> event;
  {
    MutexLock lock(mutex);
    if (events.empty()) return false;
    event = std::move(events.front());
    events.pop_front();
  }
  event();
  return true;
}

// Turned from inside a connection's event: libcurl must not be entered
// again, so no transfer moves. Transfers waiting to start would wait for
// this very turn, which cannot serve them: they fail at once instead of
// leaving it to spin. Posted events are handled as usual.
bool RunLoop::Impl::nestedTurn(Clock::time_point deadline, bool untilIdle) {
  bool handled = false;
  auto starting = std::move(waitingToStart);
  waitingToStart.clear();
  for (auto& connection : starting) {
    transferCount.fetch_sub(1, std::memory_order_acq_rel);
    if (connection->isCancelled()) {
      connection->drop();
      continue;
    }
    connection->fail(makeTransportError(
        CURLE_RECURSIVE_API_CALL,
        "the event loop was turned from inside a callback of another transfer on the same "
        "thread, where no transfer can run; start it outside that callback or on another thread",
        connection->originalRequest().URL()));
    handled = true;
  }
  if (runPosted()) return true;
  if (handled || untilIdle) return handled;
  {
    MutexLock lock(mutex);
    const auto ready = [&]() VOK_REQUIRES(mutex) { return !events.empty() || closed; };
    if (deadline == Clock::time_point::max()) {
      wakeUp.wait(lock, ready);
    } else {
      wakeUp.waitUntil(lock, deadline, ready);
    }
  }
  return runPosted();
}

CurlEasy RunLoop::Impl::takeHandle(bool& configured) {
  loopThread.assertHeld();
  if (spares.empty()) {
    configured = false;
    return makeEasy();
  }
  Spare spare = std::move(spares.back());
  spares.pop_back();
  configured = spare.configured;
  return std::move(spare.handle);
}

void RunLoop::Impl::giveBackHandle(CurlEasy handle, bool configured) {
  loopThread.assertHeld();
  // A few cover the transfers a thread runs at once; the rest are freed.
  constexpr std::size_t kMaxSpares = 4;
  {
    MutexLock lock(mutex);
    if (closed) return;
  }
  if (spares.size() < kMaxSpares) spares.push_back({std::move(handle), configured});
}

void RunLoop::Impl::shutdown() {
  loopThread.assertHeld();
  std::deque<std::function<void()>> dropped;
  std::vector<std::shared_ptr<VOKURLConnection>> cancelled;
  {
    MutexLock lock(mutex);
    closed = true;
    wakeTarget = nullptr;
    cancelled.swap(cancels);
    dropped.swap(events);
  }
  // Released outside the lock: what they hold may post or cancel.
  dropped.clear();
  cancelled.clear();
  for (auto& [easy, connection] : running) {
    curl_multi_remove_handle(multi.get(), easy);
    connection->drop();
  }
  running.clear();
  for (auto& connection : waitingToStart) connection->drop();
  waitingToStart.clear();
  transferCount.store(0, std::memory_order_release);
  spares.clear();
  multi.reset();
}

}  // namespace vok::platform
