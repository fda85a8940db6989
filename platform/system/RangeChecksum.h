// A fast checksum of a run of bytes (XXH3, 64 bits), taken as the bytes
// pass by: it tells whether bytes kept on disk are still the ones written,
// at several GB/s per core. Not a digest against an adversary: the object's
// MD5 is checked at the end for that.
//
// Threads: one object per thread at a time; separate objects are
// independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vok::platform {

class RangeChecksum {
 public:
  RangeChecksum();
  ~RangeChecksum();
  RangeChecksum(const RangeChecksum&) = delete;
  RangeChecksum& operator=(const RangeChecksum&) = delete;

  void update(const void* bytes, std::size_t length);
  // Starts over, as if nothing had been fed.
  void reset();
  // The checksum of everything fed since the start or the last reset, as 16
  // lower-case hex digits; the object stays usable.
  std::string hex() const;

  // The checksum of `length` bytes at once.
  static std::string of(const void* bytes, std::size_t length);
  // Whether `text` has the form hex() gives.
  static bool isWellFormed(const std::string& text);

 private:
  void* state_;  // XXH3_state_t, aligned as the library wants it
};

}  // namespace vok::platform
