#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace vok::emulator {

// The bytes of bodies kept in memory, against an optional limit: a write that
// would pass it is refused with an error reply instead of growing the process
// until the kernel kills it.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit = 0) : limit_(limit) {}  // 0: no limit
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes n bytes, or nothing (false) when they would pass the limit.
  bool take(std::uint64_t n);
  void give(std::uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// Bytes taken from a budget, given back when the charge ends (moved along
// with the body they stand for).
class BudgetCharge {
 public:
  BudgetCharge() = default;
  explicit BudgetCharge(MemoryBudget* budget) : budget_(budget) {}
  ~BudgetCharge() { release(); }
  BudgetCharge(BudgetCharge&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  BudgetCharge& operator=(BudgetCharge&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;

  // Makes the charge at least n bytes; false, unchanged, when the budget
  // refuses.
  bool growTo(std::uint64_t n);
  // Makes the charge exactly n bytes when that is less.
  void shrinkTo(std::uint64_t n);
  std::uint64_t bytes() const { return bytes_; }

 private:
  void release();
  MemoryBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

}  // namespace vok::emulator
