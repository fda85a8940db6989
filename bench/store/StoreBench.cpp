// What the resumable upload pays the progress store per accepted part: the
// saved-part map rewritten with one more entry, then synchronize, from 1 to
// 4,096 entries (a 1 GiB file). The cost per write should stay flat.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "platform/store/KeyValueStore.h"

using vok::platform::KeyValueStore;

namespace {

constexpr int kParts = 4096;
constexpr int kWindow = 100;

// A fresh folder under the temporary folder (the store's file system is the
// one measured), removed at the end.
class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vok-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

double meanMicros(std::vector<double>::const_iterator begin,
                  std::vector<double>::const_iterator end) {
  return std::accumulate(begin, end, 0.0) / static_cast<double>(end - begin);
}

// One iteration is one whole upload's worth of writes into a new store.
// Argument 0 writes the whole map with setObject, 1 only the new entry with
// setEntry.
void BM_SavedPartGrowingOneEntryPerWrite(benchmark::State& state) {
  const bool wholeMap = state.range(0) == 0;
  state.SetLabel(wholeMap ? "setObject(map)" : "setEntry");
  std::vector<double> all;
  for (auto _ : state) {
    Folder folder;
    KeyValueStore store((folder.path() / "progress.sqlite3").string());
    VOKErrorPtr error;
    if (!store.setObject(std::string("upload-id"), "uploadIdkey", error)) {
      state.SkipWithError(error->description().c_str());
      return;
    }
    VOKStringMap savedPart;
    std::vector<double> micros;
    micros.reserve(kParts);
    for (int part = 1; part <= kParts; ++part) {
      const std::string field = std::to_string(part);
      const std::string etag = "\"0123456789abcdef0123456789abcdef\"";
      savedPart[field] = etag;
      const auto start = std::chrono::steady_clock::now();
      const bool written = (wholeMap ? store.setObject(savedPart, "savedPartkey", error)
                                     : store.setEntry("savedPartkey", field, etag, error)) &&
                           store.synchronize(error);
      const auto end = std::chrono::steady_clock::now();
      if (!written) {
        state.SkipWithError(error->description().c_str());
        return;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    all.insert(all.end(), micros.begin(), micros.end());
    state.counters["first100_us"] = meanMicros(micros.begin(), micros.begin() + kWindow);
    state.counters["last100_us"] = meanMicros(micros.end() - kWindow, micros.end());
    // A checkpoint (two fsyncs) now and then lands in one write; the median
    // shows whether the ordinary write stays flat.
    std::vector<double> last(micros.end() - kWindow, micros.end());
    std::nth_element(last.begin(), last.begin() + kWindow / 2, last.end());
    state.counters["last100_median_us"] = last[kWindow / 2];
  }
  std::sort(all.begin(), all.end());
  state.counters["mean_us"] = meanMicros(all.begin(), all.end());
  state.counters["p99_us"] = all[all.size() * 99 / 100];
  state.counters["max_us"] = all.back();
}
BENCHMARK(BM_SavedPartGrowingOneEntryPerWrite)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The floor under every write: one commit of a small string.
void BM_SmallStringCommit(benchmark::State& state) {
  Folder folder;
  KeyValueStore store((folder.path() / "progress.sqlite3").string());
  VOKErrorPtr error;
  int i = 0;
  for (auto _ : state) {
    if (!store.setObject(std::to_string(++i), "uploadIdkey", error)) {
      state.SkipWithError(error->description().c_str());
      return;
    }
  }
}
BENCHMARK(BM_SmallStringCommit)->Unit(benchmark::kMicrosecond);

// Resuming: a new store (no cached copy) reads the map back, then adds parts.
void BM_ResumeReadsTheFullMapThenWrites(benchmark::State& state) {
  Folder folder;
  const std::string path = (folder.path() / "progress.sqlite3").string();
  VOKStringMap savedPart;
  for (int part = 1; part <= kParts; ++part) {
    savedPart[std::to_string(part)] = "\"0123456789abcdef0123456789abcdef\"";
  }
  VOKErrorPtr error;
  if (!KeyValueStore(path).setObject(savedPart, "savedPartkey", error)) {
    state.SkipWithError(error->description().c_str());
    return;
  }
  for (auto _ : state) {
    KeyValueStore store(path);
    auto map = store.dictionaryForKey("savedPartkey", error);
    if (!map || map->size() < savedPart.size()) {
      state.SkipWithError(error ? error->description().c_str() : "map not read back");
      return;
    }
    (*map)["extra"] = std::to_string(map->size());
    if (!store.setObject(*map, "savedPartkey", error)) {
      state.SkipWithError(error->description().c_str());
      return;
    }
  }
}
BENCHMARK(BM_ResumeReadsTheFullMapThenWrites)->Unit(benchmark::kMillisecond);

}  // namespace
