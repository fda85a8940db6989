#pragma once

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "emulator/Fault.h"
#include "vok/VOKThreadSafety.h"

namespace vok::emulator {

// Faults waiting for their requests, matched in the order they were added.
// The first fault that matches a request takes it: while that fault still
// has requests to skip, the request passes untouched and no later fault
// sees it.
class FaultTable {
 public:
  void add(Fault fault);  // throws std::regex_error for a bad pattern
  void clear();
  // The fault for this request, if any; a skip or a use of the first
  // matching fault is consumed.
  std::optional<Fault> take(const std::string& method, const std::string& target);

 private:
  struct Entry {
    Fault fault;
    std::optional<std::regex> pattern;
  };
  vok::Mutex mutex_;
  std::vector<Entry> entries_ VOK_GUARDED_BY(mutex_);
};

}  // namespace vok::emulator
