#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "vok/VOKTypes.h"

namespace {

// Below this the heap serves blocks from memory it keeps and reuses (malloc
// maps blocks of its own only above a threshold it raises to 32 MiB), while
// a fresh mapping faults in every 4 KiB page anew. Above it a mapping on
// huge pages faults 512 times less.
constexpr std::size_t kMapThreshold = std::size_t{32} << 20;
// Transparent huge pages are only used for aligned 2 MiB ranges.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundUp(std::size_t value, std::size_t unit) {
  if (value > SIZE_MAX - (unit - 1)) throw std::bad_alloc();
  return (value + unit - 1) / unit * unit;
}

struct Block {
  std::uint8_t* data;
  std::size_t capacity;
  bool mapped;
};

// Fresh mappings are zero-filled by the kernel; callers rely on that.
Block mapBlock(std::size_t wanted) {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const bool huge = wanted >= kHugePage;
  const std::size_t length = roundUp(wanted, huge ? kHugePage : page);
  // Over-map by one huge page so the block can start on a 2 MiB boundary.
  const std::size_t mapped = huge ? length + kHugePage : length;
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<std::uint8_t*>(raw);
  if (huge) {
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t head = roundUp(address, kHugePage) - address;
    if (head != 0) munmap(start, head);
    const std::size_t tail = kHugePage - head;
    if (tail != 0) munmap(start + head + length, tail);
    start += head;
  }
  // Only a hint: without huge pages the block still works, just slower.
  madvise(start, length, MADV_HUGEPAGE);
  return {start, length, true};
}

Block allocateBlock(std::size_t wanted) {
  if (wanted >= kMapThreshold) return mapBlock(wanted);
  return {static_cast<std::uint8_t*>(::operator new(wanted)), wanted, false};
}

void freeBlock(std::uint8_t* data, std::size_t capacity, bool mapped) noexcept {
  if (data == nullptr) return;
  if (mapped) {
    munmap(data, capacity);
  } else {
    ::operator delete(data);
  }
}

}  // namespace

VOKBuffer::VOKBuffer(const void* bytes, std::size_t length) { append(bytes, length); }

VOKBuffer::VOKBuffer(std::string_view text) : VOKBuffer(text.data(), text.size()) {}

VOKBuffer::~VOKBuffer() { release(); }

VOKBuffer::VOKBuffer(VOKBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

VOKBuffer& VOKBuffer::operator=(VOKBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void VOKBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  Block block = allocateBlock(capacity);
  if (size_ != 0) std::memcpy(block.data, data_, size_);
  freeBlock(data_, capacity_, mapped_);
  data_ = block.data;
  capacity_ = block.capacity;
  mapped_ = block.mapped;
}

void VOKBuffer::resize(std::size_t size) {
  if (size > size_) {
    if (size > capacity_) {
      const std::size_t grown = std::max(size, capacity_ > SIZE_MAX / 2 ? size : capacity_ * 2);
      reserve(grown);
      // A fresh mapping is already zero; writing it would fault every page in
      // before the caller fills it.
      if (!mapped_) std::memset(data_ + size_, 0, size - size_);
    } else {
      std::memset(data_ + size_, 0, size - size_);
    }
  }
  size_ = size;
}

void VOKBuffer::append(const void* bytes, std::size_t length) {
  if (length == 0) return;
  if (length > SIZE_MAX - size_) throw std::bad_alloc();
  const std::size_t needed = size_ + length;
  if (needed > capacity_) {
    // A buffer sized up front takes its bytes exactly; doubling only when that
    // reservation was too small keeps repeated appends linear.
    reserve(std::max(needed, capacity_ > SIZE_MAX / 2 ? needed : capacity_ * 2));
  }
  std::memcpy(data_ + size_, bytes, length);
  size_ = needed;
}

void VOKBuffer::release() noexcept {
  freeBlock(data_, capacity_, mapped_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  mapped_ = false;
}
