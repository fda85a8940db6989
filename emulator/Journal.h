#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "emulator/JournalEntry.h"

namespace vok::emulator {

// Requests as they end, and how many were in flight at once.
class Journal {
 public:
  std::uint64_t arrive();           // a request has started; returns its sequence number
  void finish(JournalEntry entry);  // it has ended
  void abandon();                   // it ended without being a request (no bytes)
  std::vector<JournalEntry> entries() const;
  void clear();
  int maxInFlight() const;
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<JournalEntry> entries_;
  std::uint64_t nextSequence_ = 1;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
};

}  // namespace vok::emulator
