#include "emulator/ByteBuffer.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vok::emulator {
namespace {
constexpr std::size_t kMapThreshold = 1u << 20;
constexpr std::size_t kPage = 4096;
std::size_t roundUp(std::size_t n) { return (n + kPage - 1) / kPage * kPage; }

// Freed heap memory stays in the allocator's arenas, resident, until it is
// trimmed; a trim walks every arena, so it runs only after this much.
constexpr std::size_t kTrimAfter = 32u << 20;
std::atomic<std::size_t> gFreedSinceTrim{0};

void freeHeap(void* p, std::size_t capacity) {
  std::free(p);
  if (gFreedSinceTrim.fetch_add(capacity, std::memory_order_relaxed) + capacity >= kTrimAfter &&
      gFreedSinceTrim.exchange(0, std::memory_order_relaxed) >= kTrimAfter) {
    malloc_trim(0);
  }
}
}  // namespace

ByteBuffer::~ByteBuffer() { release(); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void ByteBuffer::release() {
  if (data_ == nullptr) return;
  if (mapped_) {
    munmap(data_, capacity_);
  } else {
    freeHeap(data_, capacity_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

void ByteBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  if (capacity >= kMapThreshold) {
    const std::size_t cap = roundUp(capacity);
    void* p = nullptr;
    if (mapped_) {
      p = mremap(data_, capacity_, cap, MREMAP_MAYMOVE);
    } else {
      p = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, cap, MADV_HUGEPAGE);
    if (!mapped_ && data_ != nullptr) {
      std::memcpy(p, data_, size_);
      freeHeap(data_, capacity_);
    }
    data_ = static_cast<char*>(p);
    capacity_ = cap;
    mapped_ = true;
    return;
  }
  void* p = std::realloc(data_, capacity);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
}

void ByteBuffer::shrinkToFit() {
  if (data_ == nullptr || capacity_ == size_) return;
  if (size_ == 0) return release();
  if (mapped_) {
    const std::size_t cap = roundUp(size_);
    if (cap < capacity_ && mremap(data_, capacity_, cap, 0) != MAP_FAILED) capacity_ = cap;
    return;
  }
  if (void* p = std::realloc(data_, size_)) {
    data_ = static_cast<char*>(p);
    capacity_ = size_;
  }
}

void ByteBuffer::append(const char* data, std::size_t size) {
  if (size == 0) return;
  // Doubling keeps many small appends from copying each time: a full 100-byte buffer given 10 more
  // grows to 200.
  if (size_ + size > capacity_) reserve(std::max(size_ + size, capacity_ * 2));
  std::memcpy(data_ + size_, data, size);
  size_ += size;
}

}  // namespace vok::emulator
