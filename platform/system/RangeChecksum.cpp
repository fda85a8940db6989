#include "platform/system/RangeChecksum.h"

#include <algorithm>
#include <cstdio>
#include <new>

// On x86-64 the library picks the widest vector unit of the running CPU
// (AVX2, AVX-512): about three times the speed of the baseline SSE2 code.
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#else
#include <xxhash.h>
#endif

namespace vok::platform {

namespace {

constexpr int kHexDigits = 16;

#if defined(__x86_64__)
constexpr auto kUpdate = &XXH3_64bits_update_dispatch;
constexpr auto kOnce = &XXH3_64bits_dispatch;
#else
constexpr auto kUpdate = &XXH3_64bits_update;
constexpr auto kOnce = &XXH3_64bits;
#endif

XXH3_state_t* state(void* p) { return static_cast<XXH3_state_t*>(p); }

std::string hexOf(XXH64_hash_t value) {
  char text[kHexDigits + 1];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

RangeChecksum::RangeChecksum() : state_(XXH3_createState()) {
  if (state_ == nullptr) throw std::bad_alloc();
  XXH3_64bits_reset(state(state_));
}

RangeChecksum::~RangeChecksum() { XXH3_freeState(state(state_)); }

void RangeChecksum::update(const void* bytes, std::size_t length) {
  if (length != 0) kUpdate(state(state_), bytes, length);
}

void RangeChecksum::reset() { XXH3_64bits_reset(state(state_)); }

std::string RangeChecksum::hex() const { return hexOf(XXH3_64bits_digest(state(state_))); }

std::string RangeChecksum::of(const void* bytes, std::size_t length) {
  return hexOf(kOnce(bytes, length));
}

bool RangeChecksum::isWellFormed(const std::string& text) {
  return text.size() == kHexDigits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace vok::platform
