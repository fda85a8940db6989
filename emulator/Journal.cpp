#include "emulator/Journal.h"

#include <algorithm>
#include <strings.h>

namespace vok::emulator {

std::string JournalEntry::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

bool JournalEntry::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return strcasecmp(h.first.c_str(), name.c_str()) == 0;
  });
}

std::uint64_t Journal::arrive() {
  std::lock_guard lock(mutex_);
  ++inFlight_;
  maxInFlight_ = std::max(maxInFlight_, inFlight_);
  return nextSequence_++;
}

void Journal::finish(JournalEntry entry) {
  {
    std::lock_guard lock(mutex_);
    --inFlight_;
    // Kept in arrival order; entries end out of order when requests overlap.
    const auto pos = std::upper_bound(
        entries_.begin(), entries_.end(), entry.sequence,
        [](std::uint64_t s, const JournalEntry& e) { return s < e.sequence; });
    entries_.insert(pos, std::move(entry));
  }
  changed_.notify_all();
}

void Journal::abandon() {
  std::lock_guard lock(mutex_);
  --inFlight_;
}

std::vector<JournalEntry> Journal::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void Journal::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  maxInFlight_ = inFlight_;
}

int Journal::maxInFlight() const {
  std::lock_guard lock(mutex_);
  return maxInFlight_;
}

bool Journal::waitFor(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return entries_.size() >= n; });
}

}  // namespace vok::emulator
