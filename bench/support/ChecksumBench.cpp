// What checking a download costs per byte: the range checksum (XXH3) that
// every kept range carries, beside the MD5 of the whole file that the end
// check takes. The download's range checksums cost their rate here over the
// object's size; compare that with the download's wall time (bench/link/run.sh
// --loopback gives it).
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/system/Crypto.h"
#include "platform/system/RangeChecksum.h"

namespace {

// One download range.
constexpr std::size_t kRange = std::size_t{8} << 20;
// The pieces a reply's body arrives in.
constexpr std::size_t kPiece = std::size_t{16} << 10;

const std::vector<std::uint8_t>& input() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> made(kRange);
    std::uint32_t state = 2463534242u;
    for (auto& byte : made) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      byte = static_cast<std::uint8_t>(state);
    }
    return made;
  }();
  return bytes;
}

void BM_RangeChecksumInPieces(benchmark::State& state) {
  const auto& bytes = input();
  vok::platform::RangeChecksum checksum;
  for (auto _ : state) {
    checksum.reset();
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      checksum.update(bytes.data() + at, kPiece);
    }
    benchmark::DoNotOptimize(checksum.hex());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRange));
}

void BM_Md5InPieces(benchmark::State& state) {
  const auto& bytes = input();
  for (auto _ : state) {
    vok::platform::Md5 md5;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) md5.update(bytes.data() + at, kPiece);
    benchmark::DoNotOptimize(md5.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRange));
}

}  // namespace

BENCHMARK(BM_RangeChecksumInPieces);
BENCHMARK(BM_Md5InPieces);
