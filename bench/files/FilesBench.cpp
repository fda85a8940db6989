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
//   signing     the same upload signed with V4 (its payload hashes taken
//               beside the MD5) against it signed by a token generator,
//               paired rounds in alternating order after one pair that is not
//               counted; the median of the rounds' ratios (V2 time over V4
//               time) is held to 0.85, and both uploads' CPU time is shown.
//               --single: the single-request upload of the file instead
//               (VOKFile::upload), with --rounds 5 by default
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <numeric>

#include "bench/common/BenchSupport.h"
#include "platform/store/StandardStore.h"
#include "platform/system/Env.h"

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

// The standard environment with the timed store.
class TimedEnv : public vok::platform::EnvWrapper {
 public:
  explicit TimedEnv(std::shared_ptr<TimedStore> store)
      : EnvWrapper(vok::platform::Env::standard()), store_(std::move(store)) {}
  std::shared_ptr<vok::platform::KeyValues> store() override { return store_; }

 private:
  std::shared_ptr<TimedStore> store_;
};

struct Options {
  std::string mode;
  std::string emulator;
  int rounds = 3;
  std::size_t mib = 1024;
  int partsInFlight = 1;
  std::size_t partKiB = 0;  // 0: the default part size
  bool single = false;      // signing: the single-request upload
};

Options parse(int argc, char** argv) {
  Options o;
  if (argc < 2 || argv[1][0] == '-') {
    die("usage: files_bench throughput|memory|signing [--rounds N] [--mib M] "
        "[--parts-in-flight N] [--part-kib K] [--single] [--emulator PATH]");
  }
  o.mode = argv[1];
  o.emulator = emulatorProgram(argc, argv);
  for (int i = 2; i < argc; ++i) o.single = o.single || std::strcmp(argv[i], "--single") == 0;
  o.rounds = std::max(1, intOption(argc, argv, "--rounds", o.mode == "signing" ? 5 : o.rounds));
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
    // On the shared client, which every handle here uses.
    object->client()->setEnv(std::make_shared<TimedEnv>(
        std::make_shared<TimedStore>(vok::platform::StandardStore::get())));
  }

  // Blocks until the queued upload has reported its outcome.
  void upload() { upload(object); }
  void upload(const std::shared_ptr<VOKFile>& file) {
    gPartNanos.clear();
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    VOKErrorPtr failure;
    file->resumableUploadWithCallback(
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

// A handle on the file in a private bucket whose requests are all signed:
// by a token generator (HMAC-SHA1), or with V4 (HMAC-SHA256 chain, and the
// SHA-256 of every body).
std::shared_ptr<VOKFile> signedFile(const Setup& setup, const Options& o, bool v4) {
  static const std::string secret = "bench-secret-access-key";
  auto bucket = VOKBucket::initWithBucket(v4 ? "bench-v4" : "bench-v2");
  bucket->setVokHostId(setup.emulator.hostId());
  bucket->setAcl(ACL_PRIVATE);
  if (v4) {
    bucket->setSigning(VOKSigning::V4);
    bucket->setAccessKeyId("BENCHKEY");
    bucket->setV4Signer([](const std::string& stringToSign, const std::string& scope) {
      return VOKTool::signV4WithKey(
          VOKTool::deriveV4SigningKey(secret, scope.substr(0, 8), "us-east-1", "s3"), stringToSign);
    });
  } else {
    bucket->setGenerateToken([](const std::string& method, const std::string& md5,
                                const std::string& type, const std::string& date,
                                const std::string& headers, const std::string& resource) {
      return "VOK BENCHKEY:" +
             VOKTool::calBase64Sha1WithData(
                 method + "\n" + md5 + "\n" + type + "\n" + date + "\n" + headers + resource,
                 secret);
    });
  }
  auto file = VOKFile::initWithBucket(bucket, "signed");
  file->setPath(setup.file, "application/octet-stream");
  file->setPartsInFlight(o.partsInFlight);
  if (o.partKiB != 0) file->setPartSize(o.partKiB * 1024);
  return file;
}

int signing(const Options& o) {
  Setup setup(o);
  const std::shared_ptr<VOKFile> files[2] = {signedFile(setup, o, false),
                                             signedFile(setup, o, true)};
  const auto uploadOnce = [&](const std::shared_ptr<VOKFile>& file) {
    if (!o.single) return setup.upload(file);
    VOKErrorPtr error;
    file->upload(error);
    if (error) die("upload failed: " + error->description());
  };
  std::vector<double> ratios, wall[2], cpu[2];
  for (int round = 0; round <= o.rounds; ++round) {
    double took[2] = {0, 0}, spent[2] = {0, 0};
    // Alternating order, so that neither form always runs on a warmer cache.
    for (int turn = 0; turn < 2; ++turn) {
      const int which = (round + turn) % 2;
      const double cpuBefore = cpuSeconds();
      took[which] = seconds([&] { uploadOnce(files[which]); });
      spent[which] = cpuSeconds() - cpuBefore;
    }
    std::printf("round %d: V2 %.3f s (%.3f s CPU), V4 %.3f s (%.3f s CPU), ratio %.3f%s\n", round,
                took[0], spent[0], took[1], spent[1], took[0] / took[1],
                round == 0 ? " (warm-up)" : "");
    if (round == 0) continue;
    ratios.push_back(took[0] / took[1]);
    for (int i = 0; i < 2; ++i) {
      wall[i].push_back(took[i]);
      cpu[i].push_back(spent[i]);
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double mib = static_cast<double>(o.mib);
  std::printf(
      "%s of %zu MiB, %d in flight, medians of %d rounds: V2 %.0f MiB/s (%.3f s CPU), V4 %.0f "
      "MiB/s (%.3f s CPU)\n",
      o.single ? "single-request upload" : "resumable upload", o.mib, o.partsInFlight, o.rounds,
      mib / median(wall[0]), median(cpu[0]), mib / median(wall[1]), median(cpu[1]));
  return reportAtLeast("V4 over V2, median of the rounds' ratios", median(ratios), 0.85) ? 0 : 1;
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
    if (o.mode == "signing") return signing(o);
    die("unknown mode " + o.mode);
  });
}
