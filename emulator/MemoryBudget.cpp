#include "emulator/MemoryBudget.h"

namespace vok::emulator {

bool MemoryBudget::take(std::uint64_t n) {
  if (limit_ == 0) {
    used_.fetch_add(n, std::memory_order_relaxed);
    return true;
  }
  std::uint64_t now = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || now > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

bool BudgetCharge::growTo(std::uint64_t n) {
  if (n <= bytes_) return true;
  if (budget_ != nullptr && !budget_->take(n - bytes_)) return false;
  bytes_ = n;
  return true;
}

void BudgetCharge::shrinkTo(std::uint64_t n) {
  if (n >= bytes_) return;
  if (budget_ != nullptr) budget_->give(bytes_ - n);
  bytes_ = n;
}

void BudgetCharge::release() {
  if (budget_ != nullptr && bytes_ != 0) budget_->give(bytes_);
  bytes_ = 0;
}

}  // namespace vok::emulator
