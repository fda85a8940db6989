#pragma once

#include <cstddef>
#include <string_view>

namespace vok::emulator {

// A growable byte buffer for object bodies. Large buffers are mapped
// anonymously with huge pages advised: first-touch page faults otherwise
// dominate the cost of receiving a big body. A mapped buffer goes back to the
// kernel when it is released; the heap is trimmed after every few tens of
// MiB of small buffers freed, so memory the emulator no longer holds does
// not stay resident.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::size_t capacity) { reserve(capacity); }
  ~ByteBuffer();
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;

  void reserve(std::size_t capacity);
  void append(const char* data, std::size_t size);
  // Gives back the capacity beyond size (a body of unknown length grows by
  // doubling).
  void shrinkToFit();
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  void release();
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace vok::emulator
