// largeDataMD5 feeds its buffer in CHUNK_SIZE pieces through one context; the
// reference is one OpenSSL pass over the same bytes. The per-piece cost should
// stay within a few per cent. fileMD5 does the same from a file (in the page
// cache), reading it in large blocks.
#include <openssl/evp.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "vok/VOKTool.h"

namespace {

constexpr std::size_t kSize = std::size_t{64} << 20;

const VOKBufferPtr& input() {
  static const VOKBufferPtr buffer = [] {
    auto made = VOKBuffer::make();
    made->resize(kSize);
    std::uint32_t state = 2463534242u;
    for (std::size_t i = 0; i < kSize; ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      made->data()[i] = static_cast<std::uint8_t>(state);
    }
    return made;
  }();
  return buffer;
}

void BM_OpenSslOnePass(benchmark::State& state) {
  const VOKBufferPtr& buffer = input();
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(buffer->data(), buffer->size(), digest, &length, md5, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_free(md5);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_LargeDataMD5(benchmark::State& state) {
  const VOKBufferPtr& buffer = input();
  for (auto _ : state) {
    std::string digest = VOKTool::largeDataMD5(buffer);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// The input as a file, removed at exit.
const std::string& inputFile() {
  static const std::string path = [] {
    const std::string made =
        (std::filesystem::temp_directory_path() / ("vok-bench-md5-" + std::to_string(::getpid())))
            .string();
    std::ofstream out(made, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(input()->data()),
              static_cast<std::streamsize>(input()->size()));
    std::atexit([] { std::remove(inputFile().c_str()); });
    return made;
  }();
  return path;
}

void BM_FileMD5(benchmark::State& state) {
  const std::string& path = inputFile();
  for (auto _ : state) {
    std::string digest = VOKTool::fileMD5(path);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_OpenSslOnePass)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LargeDataMD5)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FileMD5)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
