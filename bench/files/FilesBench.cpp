// The resumable upload (VOKFile::resumableUploadWithCallback) of a 1 GiB
// file to an emulator process of its own, with the progress store in a
// temporary folder on the file's disk and its shipped settings:
//   throughput  ours vs openssl dgst -md5 FILE, then curl -T FILE URL, best
//               of --rounds after one round that is not counted, alternating,
//               and the median of the rounds' ratios (held to 1.2 with more
//               than one part in flight);
//               and the store's cost per accepted part (the part's record
//               written to the return of synchronize, timed by a wrapper
//               around the store the upload uses), mean over all parts and
//               over the last 100, best round
//   memory      peak resident memory of one upload over the resident size
//               just before it (a process of its own: VmHWM never goes down)
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <numeric>

#include "bench/common/BenchSupport.h"
#include "platform/store/StandardStore.h"

using namespace vok::bench;

namespace {

constexpr std::size_t kLastParts = 100;

// Written only by the upload's worker, read once its outcome has arrived.
std::vector<std::int64_t> gPartNanos;

std::size_t blockSize() { return static_cast<std::size_t>(MULTIPART_UPLOAD_BLOCK_SIZE); }

// Times each part's record: from the write of its entry to the return of
// the synchronize after it. Only the upload's worker writes part records.
class TimedStore : public vok::platform::KeyValuesWrapper {
 public:
  using KeyValuesWrapper::KeyValuesWrapper;

  bool setObject(const VOKStringMap& value, const std::string& key, VOKErrorPtr& error) override {
    started_ = std::chrono::steady_clock::now();
    return KeyValuesWrapper::setObject(value, key, error);
  }
  bool setEntry(const std::string& key, const std::string& field, const std::string& value,
                VOKErrorPtr& error) override {
    started_ = std::chrono::steady_clock::now();
    return KeyValuesWrapper::setEntry(key, field, value, error);
  }
  bool synchronize(VOKErrorPtr& error) override {
    const bool ok = KeyValuesWrapper::synchronize(error);
    if (started_) {
      gPartNanos.push_back((std::chrono::steady_clock::now() - *started_).count());
      started_.reset();
    }
    return ok;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> started_;
};

struct Options {
  std::string mode;
  std::string emulator;
  int rounds = 3;
  std::size_t mib = 1024;
  int partsInFlight = 1;
  std::size_t partKiB = 0;  // 0: the default part size
};

Options parse(int argc, char** argv) {
  Options o;
  if (argc < 2 || argv[1][0] == '-') {
    die("usage: files_bench throughput|memory [--rounds N] [--mib M] [--parts-in-flight N] "
        "[--part-kib K] [--emulator PATH]");
  }
  o.mode = argv[1];
  o.emulator = emulatorProgram(argc, argv);
  o.rounds = std::max(1, intOption(argc, argv, "--rounds", o.rounds));
  o.mib = static_cast<std::size_t>(intOption(argc, argv, "--mib", 1024));
  o.partsInFlight = intOption(argc, argv, "--parts-in-flight", 1);
  o.partKiB = static_cast<std::size_t>(intOption(argc, argv, "--part-kib", 0));
  return o;
}

// One emulator, one file, one store folder, all under the temporary folder.
struct Setup {
  explicit Setup(const Options& o)
      : emulator(o.emulator), folder("vok-bench-files"), file(folder.file("big.bin")) {
    writePatternFile(file, o.mib * kMiB, 11);
    VOKMultipart::setProgressStorePath(folder.file("progress.sqlite3"));
    bucket = bucketOn(emulator, "bench");
    object = VOKFile::initWithBucket(bucket, "resumable");
    object->setPath(file, "application/octet-stream");
    object->setPartsInFlight(o.partsInFlight);
    if (o.partKiB != 0) object->setPartSize(o.partKiB * 1024);
    partBytes = o.partKiB != 0 ? o.partKiB * 1024 : blockSize();
    gPartNanos.reserve(o.mib * kMiB / blockSize() + 1);
    vok::platform::StandardStore::setStore(
        std::make_shared<TimedStore>(vok::platform::StandardStore::get()));
  }

  // Blocks until the queued upload has reported its outcome.
  void upload() {
    gPartNanos.clear();
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    VOKErrorPtr failure;
    object->resumableUploadWithCallback(
        [&](bool ok, VOKErrorPtr error) {
          std::lock_guard lock(mutex);
          if (!ok) failure = error ? error : std::make_shared<VOKError>("bench", 0);
          done = true;
          finished.notify_one();
        },
        [](float) {});
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
    if (failure) die("resumable upload failed: " + failure->description());
  }

  std::size_t partBytes = 0;
  EmulatorProcess emulator;
  TempDir folder;
  std::string file;
  std::shared_ptr<VOKBucket> bucket;
  std::shared_ptr<VOKFile> object;
};

// The spread shows whether a mean comes from every part or from a few slow
// ones (a checkpoint, a wait for the disk).
std::string spread(std::vector<std::int64_t> nanos) {
  std::sort(nanos.begin(), nanos.end());
  const auto at = [&](double q) {
    return static_cast<double>(
               nanos[static_cast<std::size_t>(q * static_cast<double>(nanos.size() - 1))]) /
           1000.0;
  };
  char text[160];
  std::snprintf(text, sizeof text, "median %.1f, p90 %.1f, p99 %.1f, max %.1f us", at(0.5), at(0.9),
                at(0.99), at(1.0));
  return text;
}

// User and system time of this process, all threads: what the client
// itself spends, apart from the emulator and the disk.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

double meanMicros(std::vector<std::int64_t>::const_iterator begin,
                  std::vector<std::int64_t>::const_iterator end) {
  return static_cast<double>(std::accumulate(begin, end, std::int64_t{0})) / 1000.0 /
         static_cast<double>(end - begin);
}

int throughput(const Options& o) {
  Setup setup(o);
  const std::string curlTarget = setup.emulator.url("bench", "by-curl");
  const std::size_t parts = (o.mib * kMiB + setup.partBytes - 1) / setup.partBytes;
  double ours = 1e30, theirs = 1e30, storeAll = 1e30, storeLast = 1e30;
  std::vector<double> ratios;  // theirs over ours, round by round
  for (int round = 0; round <= o.rounds; ++round) {
    const double cpuBefore = cpuSeconds();
    const double a = seconds([&] { setup.upload(); });
    const double cpu = cpuSeconds() - cpuBefore;
    if (gPartNanos.size() != parts || parts == 0) {
      die("the probe saw " + std::to_string(gPartNanos.size()) + " parts of " +
          std::to_string(parts));
    }
    const double all = meanMicros(gPartNanos.begin(), gPartNanos.end());
    const auto window = static_cast<std::ptrdiff_t>(std::min(kLastParts, parts));
    const double last = meanMicros(gPartNanos.end() - window, gPartNanos.end());
    const double b = seconds([&] {
      run({"openssl", "dgst", "-md5", setup.file});
      run({"curl", "-sS", "-f", "-o", "/dev/null", "-T", setup.file, curlTarget});
    });
    std::printf(
        "round %d: upload %.3f s (%.3f s CPU here) / openssl+curl %.3f s; store per part %.1f us "
        "(all), %.1f us (last %zu); %s%s\n",
        round, a, cpu, b, all, last, std::min(kLastParts, parts), spread(gPartNanos).c_str(),
        round == 0 ? " (warm-up)" : "");
    if (round == 0) continue;
    ratios.push_back(b / a);
    ours = std::min(ours, a);
    theirs = std::min(theirs, b);
    storeAll = std::min(storeAll, all);
    storeLast = std::min(storeLast, last);
  }
  const double mib = static_cast<double>(o.mib);
  std::printf("best of %d rounds; %zu MiB file, %zu parts of %zu KiB, %d in flight\n", o.rounds,
              o.mib, parts, setup.partBytes / 1024, o.partsInFlight);
  bool ok = reportRatio("resumable upload", mib / ours, mib / theirs, 0.75, "openssl+curl");
  // With parts in flight the digests come from a pool of readers ahead of
  // the senders: held to more than the pair, round by round.
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  if (o.partsInFlight > 1) {
    ok &= reportAtLeast("resumable upload, median of the rounds' ratios", median, 1.2);
  } else {
    std::printf("%-44s ratio %.2f\n", "resumable upload, median of the rounds' ratios", median);
  }
  ok &= reportAtMost("store per accepted part, all parts", storeAll, 100, "us");
  ok &= reportAtMost("store per accepted part, last 100", storeLast, 100, "us");
  return ok ? 0 : 1;
}

int memory(const Options& o) {
  Setup setup(o);
  const Memory before = memoryNow();
  setup.upload();
  const Memory after = memoryNow();
  const double m = static_cast<double>(kMiB);
  std::printf(
      "resumable upload of %zu MiB, parts of %zu KiB, %d in flight: resident before %.1f MiB, "
      "peak %.1f MiB\n",
      o.mib, setup.partBytes / 1024, o.partsInFlight, static_cast<double>(before.rss) / m,
      static_cast<double>(after.peak) / m);
  return reportAtMost("resumable upload: peak - before (MiB)",
                      static_cast<double>(after.peak - before.rss) / m, 24, "MiB")
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return guarded([&] {
    const Options o = parse(argc, argv);
    if (o.mode == "throughput") return throughput(o);
    if (o.mode == "memory") return memory(o);
    die("unknown mode " + o.mode);
  });
}
