#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "emulator/JournalEntry.h"
#include "vok/VOKThreadSafety.h"

namespace vok::emulator {

// Requests as they end, and how many were in flight at once. A request is
// in flight from its arrival until its end as recorded in its entry (the
// last write of its reply), so the count agrees with the entries' times.
class Journal {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A request has started (its first bytes were there at arrival); returns
  // its sequence number.
  std::uint64_t arrive(TimePoint arrival);
  void finish(JournalEntry entry);       // it has ended
  void abandon(std::uint64_t sequence);  // it ended without being a request (no bytes)
  std::vector<JournalEntry> entries() const;
  void clear();
  int maxInFlight() const;
  int inFlight() const;  // arrived and not yet recorded
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout) const;
  bool waitForInFlight(int n, std::chrono::milliseconds timeout) const;
  bool waitForNoneInFlight(std::chrono::milliseconds timeout) const;

 private:
  mutable vok::Mutex mutex_;
  mutable vok::CondVar changed_;
  std::vector<JournalEntry> entries_ VOK_GUARDED_BY(mutex_);
  std::map<std::uint64_t, TimePoint> active_ VOK_GUARDED_BY(mutex_);  // arrived, not yet recorded
  std::uint64_t nextSequence_ VOK_GUARDED_BY(mutex_) = 1;
};

}  // namespace vok::emulator
