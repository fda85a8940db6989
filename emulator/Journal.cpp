#include "emulator/Journal.h"

#include <strings.h>
#include <algorithm>

namespace vok::emulator {

std::string JournalEntry::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

bool JournalEntry::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

std::uint64_t Journal::arrive(TimePoint arrival) {
  vok::MutexLock lock(mutex_);
  const auto sequence = nextSequence_++;
  active_.emplace(sequence, arrival);
  changed_.notifyAll();
  return sequence;
}

void Journal::finish(JournalEntry entry) {
  {
    vok::MutexLock lock(mutex_);
    active_.erase(entry.sequence);
    // Kept in arrival order; entries end out of order when requests overlap.
    const auto pos =
        std::upper_bound(entries_.begin(), entries_.end(), entry.sequence,
                         [](std::uint64_t s, const JournalEntry& e) { return s < e.sequence; });
    entries_.insert(pos, std::move(entry));
  }
  changed_.notifyAll();
}

void Journal::abandon(std::uint64_t sequence) {
  {
    vok::MutexLock lock(mutex_);
    active_.erase(sequence);
  }
  changed_.notifyAll();
}

std::vector<JournalEntry> Journal::entries() const {
  vok::MutexLock lock(mutex_);
  return entries_;
}

void Journal::clear() {
  vok::MutexLock lock(mutex_);
  entries_.clear();
}

int Journal::maxInFlight() const {
  // From the recorded times rather than a counter, which the threads would
  // update a moment after the reply went out.
  std::vector<std::pair<TimePoint, int>> events;
  {
    vok::MutexLock lock(mutex_);
    for (const auto& e : entries_) {
      events.emplace_back(e.arrival, +1);
      events.emplace_back(e.end, -1);
    }
    for (const auto& [sequence, arrival] : active_) events.emplace_back(arrival, +1);
  }
  // At the same instant an end comes before an arrival.
  std::sort(events.begin(), events.end());
  int now = 0, most = 0;
  for (const auto& [at, change] : events) {
    now += change;
    most = std::max(most, now);
  }
  return most;
}

int Journal::inFlight() const {
  vok::MutexLock lock(mutex_);
  return static_cast<int>(active_.size());
}

bool Journal::waitFor(std::size_t n, std::chrono::milliseconds timeout) const {
  vok::MutexLock lock(mutex_);
  return changed_.waitFor(lock, timeout,
                          [&]() VOK_REQUIRES(mutex_) { return entries_.size() >= n; });
}

bool Journal::waitForInFlight(int n, std::chrono::milliseconds timeout) const {
  vok::MutexLock lock(mutex_);
  return changed_.waitFor(
      lock, timeout, [&]() VOK_REQUIRES(mutex_) { return static_cast<int>(active_.size()) >= n; });
}

bool Journal::waitForNoneInFlight(std::chrono::milliseconds timeout) const {
  vok::MutexLock lock(mutex_);
  return changed_.waitFor(lock, timeout, [&]() VOK_REQUIRES(mutex_) { return active_.empty(); });
}

}  // namespace vok::emulator
