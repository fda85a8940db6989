#include "emulator/FaultTable.h"

namespace vok::emulator {

void FaultTable::add(Fault fault) {
  Entry e{std::move(fault), std::nullopt};
  if (!e.fault.targetPattern.empty()) e.pattern.emplace(e.fault.targetPattern);
  if (e.fault.count <= 0) return;
  vok::MutexLock lock(mutex_);
  entries_.push_back(std::move(e));
}

void FaultTable::clear() {
  vok::MutexLock lock(mutex_);
  entries_.clear();
}

std::optional<Fault> FaultTable::take(const std::string& method, const std::string& target) {
  vok::MutexLock lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!it->fault.method.empty() && it->fault.method != method) continue;
    if (it->pattern && !std::regex_search(target, *it->pattern)) continue;
    if (it->fault.skip > 0) {
      --it->fault.skip;
      return std::nullopt;
    }
    Fault f = it->fault;
    if (--it->fault.count <= 0) entries_.erase(it);
    return f;
  }
  return std::nullopt;
}

}  // namespace vok::emulator
