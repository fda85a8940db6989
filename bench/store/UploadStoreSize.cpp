// The progress store's size on disk during one real resumable upload: a
// sparse file (4 GiB unless --mib says otherwise) sent with the library's
// defaults (or --part-kib, --parts-in-flight) to an emulator process of its
// own that keeps the object in its data folder. After every accepted part
// the progress callback, on the upload's worker, adds up the store's file
// and its write-ahead log; the largest sum is held to 4 MiB.
// Usage: store_size_bench [--mib M] [--part-kib K] [--parts-in-flight N]
//                         [--emulator PATH]
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "bench/common/BenchSupport.h"

using namespace vok::bench;

namespace {

std::uint64_t sizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

struct Sizes {
  std::uint64_t store = 0;
  std::uint64_t wal = 0;
  std::uint64_t sum() const { return store + wal; }
};

Sizes sizesOf(const std::string& store) { return {sizeOf(store), sizeOf(store + "-wal")}; }

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

int measure(int argc, char** argv) {
  const auto mibs = static_cast<std::uint64_t>(intOption(argc, argv, "--mib", 4096));
  const auto partKiB = static_cast<std::uint64_t>(intOption(argc, argv, "--part-kib", 0));
  const int inFlight = intOption(argc, argv, "--parts-in-flight", 1);
  EmulatorProcess emulator(emulatorProgram(argc, argv));
  TempDir folder("vok-bench-store-size");
  const std::string file = folder.file("sparse.bin");
  const std::string store = folder.file("progress.sqlite3");
  { std::ofstream(file, std::ios::binary).flush(); }
  if (::truncate(file.c_str(), static_cast<off_t>(mibs * kMiB)) != 0) die("cannot size " + file);
  VOKMultipart::setProgressStorePath(store);

  auto object = VOKFile::initWithBucket(bucketOn(emulator, "bench"), "store-size");
  object->setPath(file, "application/octet-stream");
  if (partKiB != 0) object->setPartSize(partKiB * 1024);
  object->setPartsInFlight(inFlight);

  // Touched only by the upload's worker until the outcome has arrived.
  Sizes largest;
  std::uint64_t parts = 0;
  std::uint64_t largestAt = 0;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  VOKErrorPtr failure;
  const double elapsed = seconds([&] {
    object->resumableUploadWithCallback(
        [&](bool ok, VOKErrorPtr error) {
          std::lock_guard lock(mutex);
          if (!ok) failure = error ? error : std::make_shared<VOKError>("bench", 0);
          done = true;
          finished.notify_one();
        },
        [&](float) {
          ++parts;
          const Sizes now = sizesOf(store);
          if (now.sum() > largest.sum()) {
            largest = now;
            largestAt = parts;
          }
        });
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
  });
  const Sizes after = sizesOf(store);
  std::printf("%llu MiB in %.1f s: %s after %llu parts\n", static_cast<unsigned long long>(mibs),
              elapsed, failure ? ("failed (" + failure->description() + ")").c_str() : "complete",
              static_cast<unsigned long long>(parts));
  std::printf(
      "store + WAL, largest after a part: %.2f MiB (store %.2f, WAL %.2f) after part %llu\n",
      mib(largest.sum()), mib(largest.store), mib(largest.wal),
      static_cast<unsigned long long>(largestAt));
  std::printf("store + WAL at the end: %.2f MiB (store %.2f, WAL %.2f)\n", mib(after.sum()),
              mib(after.store), mib(after.wal));
  const bool small = reportAtMost("store + WAL after any part (MiB)", mib(largest.sum()), 4, "MiB");
  return small && !failure ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return guarded([&] { return measure(argc, argv); });
}
