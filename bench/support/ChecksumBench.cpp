// What checking a download costs per byte: the range checksum (XXH3) that
// every kept range carries, beside the MD5 of the whole file that the end
// check takes. The download's range checksums cost their rate here over the
// object's size; compare that with the download's wall time (bench/link/run.sh
// --loopback gives it). SHA-256 is the V4 payload hash of every body sent,
// taken beside the upload's MD5 on a thread of its own: on one core it must
// outrun the MD5 for that to cost no time; MD5 and SHA-256 at once, one on
// each of two threads, shows what a block's two digests take together.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/system/Crypto.h"
#include "platform/system/RangeChecksum.h"
#include "platform/system/Sha256Beside.h"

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

void BM_Sha256InPieces(benchmark::State& state) {
  const auto& bytes = input();
  for (auto _ : state) {
    vok::platform::Sha256 sha;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) sha.update(bytes.data() + at, kPiece);
    benchmark::DoNotOptimize(sha.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRange));
}

// A part's two digests as the upload takes them: the MD5 on this thread,
// the SHA-256 of the same 8 MiB on the helper's. Wall time, to be set
// against BM_Md5InPieces.
void BM_Md5WithSha256Beside(benchmark::State& state) {
  const auto& bytes = input();
  vok::platform::Sha256Beside sha;
  for (auto _ : state) {
    sha.add(bytes.data(), bytes.size());
    vok::platform::Md5 md5;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) md5.update(bytes.data() + at, kPiece);
    benchmark::DoNotOptimize(md5.finish());
    benchmark::DoNotOptimize(sha.finishHex());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRange));
}

}  // namespace

BENCHMARK(BM_RangeChecksumInPieces);
BENCHMARK(BM_Md5InPieces);
BENCHMARK(BM_Sha256InPieces);
BENCHMARK(BM_Md5WithSha256Beside)->UseRealTime();
