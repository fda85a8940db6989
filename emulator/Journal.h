#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "emulator/JournalEntry.h"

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

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<JournalEntry> entries_;
  std::map<std::uint64_t, TimePoint> active_;  // arrived, not yet recorded
  std::uint64_t nextSequence_ = 1;
};

}  // namespace vok::emulator
