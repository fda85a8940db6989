// The data object's whole-body transfers against the curl and openssl
// commands on one emulator process, in the same run:
//   throughput     VOKData::upload of a buffer (Content-Md5 included)
//                    vs  openssl dgst -md5 FILE, then curl -T FILE URL
//                  VOKData::get                  vs  curl -o /dev/null URL
//                  five queued getWithDataCallback at once  vs  five curls at once
//   get-memory     peak resident memory of one get against the object's size
//   upload-memory  peak resident memory of one upload over the touched buffer
//   download-memory  peak resident memory of VOKFile::downloadTo, blocking
//                  and queued, over the process before it (the body goes to
//                  the file as it arrives: a few MiB whatever the size)
// Each memory mode runs in a process of its own: VmHWM never goes down.
// Throughput figures are the best of --rounds, ours and theirs alternating
// with no pause between them, after one round that is not counted; a reply
// buffer's worth of memory is faulted in and freed before each of our gets.
#include <condition_variable>
#include <mutex>
#include <type_traits>

#include "bench/common/BenchSupport.h"

using namespace vok::bench;

namespace {

constexpr int kParallel = 5;

struct Options {
  std::string mode;
  std::string emulator;
  int rounds = 5;
  std::size_t bigMiB = 256;
  std::size_t parallelMiB = 64;
};

Options parse(int argc, char** argv) {
  Options o;
  if (argc < 2 || argv[1][0] == '-') {
    die("usage: objects_bench throughput|get-memory|upload-memory|download-memory [--rounds N] "
        "[--mib M] "
        "[--parallel-mib M] [--emulator PATH]");
  }
  o.mode = argv[1];
  o.emulator = emulatorProgram(argc, argv);
  o.rounds = std::max(1, intOption(argc, argv, "--rounds", o.rounds));
  o.bigMiB = static_cast<std::size_t>(intOption(argc, argv, "--mib", 256));
  o.parallelMiB = static_cast<std::size_t>(intOption(argc, argv, "--parallel-mib", 64));
  return o;
}

// Made in place and touched in full, so no copy and no page fault of it is
// left for the measured part.
VOKBufferPtr touchedBuffer(std::size_t size) {
  auto buffer = VOKBuffer::make();
  buffer->resize(size);
  for (std::size_t done = 0; done < size; done += kMiB) {
    fillPattern(buffer->data() + done, std::min(kMiB, size - done), done / kMiB);
  }
  return buffer;
}

void writeBuffer(const std::string& path, const VOKBuffer& buffer) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(buffer.data()),
            static_cast<std::streamsize>(buffer.size()));
  if (!out.flush()) die("cannot write " + path);
}

void putWithCurl(const std::string& file, const std::string& url) {
  run({"curl", "-sS", "-f", "-o", "/dev/null", "-T", file, url});
}

void upload(const std::shared_ptr<VOKData>& object) {
  VOKErrorPtr error;
  object->upload(error);
  if (error) die("upload failed: " + error->description());
}

void get(const std::shared_ptr<VOKData>& object, std::size_t size) {
  VOKErrorPtr error;
  const auto body = object->get(error);
  if (error || !body || body->size() != size) {
    die("get failed: " + (error ? error->description() : std::string("short body")));
  }
}

// All five queued at once; returns when every one has delivered its body.
void parallelGets(const std::vector<std::shared_ptr<VOKData>>& objects, std::size_t size) {
  std::mutex mutex;
  std::condition_variable finished;
  int pending = static_cast<int>(objects.size());
  std::string failure;
  for (const auto& object : objects) {
    object->getWithDataCallback(
        [&](VOKBufferPtr body, VOKErrorPtr error) {
          std::lock_guard lock(mutex);
          if (error || !body || body->size() != size) {
            failure = error ? error->description() : "short body";
          }
          body.reset();
          if (--pending == 0) finished.notify_one();
        },
        nullptr);
  }
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return pending == 0; });
  if (!failure.empty()) die("queued get failed: " + failure);
}

void parallelCurls(const std::vector<std::string>& urls) {
  std::vector<pid_t> pids;
  for (const auto& url : urls)
    pids.push_back(spawnQuiet({"curl", "-sS", "-f", "-o", "/dev/null", url}));
  for (const pid_t pid : pids) waitFor(pid, "curl");
}

struct Best {
  double ours = 1e30;
  double theirs = 1e30;
};

// One warm-up round that is not counted, then `rounds` rounds of ours and
// theirs back to back, so neither side meets memory or a page cache that an
// idle pause or another benchmark left cold. `ours` is timed by itself when
// it returns its time (to leave its warming out), else as a whole.
template <class Ours, class Theirs>
Best measure(const char* name, int rounds, Ours ours, Theirs theirs) {
  Best best;
  for (int round = 0; round <= rounds; ++round) {
    double a = 0;
    if constexpr (std::is_same_v<decltype(ours()), double>) {
      a = ours();
    } else {
      a = seconds(ours);
    }
    const double b = seconds(theirs);
    std::printf("%-14s round %d: ours %.3f s, theirs %.3f s%s\n", name, round, a, b,
                round == 0 ? " (warm-up)" : "");
    if (round == 0) continue;
    best.ours = std::min(best.ours, a);
    best.theirs = std::min(best.theirs, b);
  }
  return best;
}

int throughput(const Options& o) {
  EmulatorProcess emulator(o.emulator);
  TempDir files("vok-bench-objects");
  const auto bucket = bucketOn(emulator, "bench");
  const std::size_t bigSize = o.bigMiB * kMiB;
  const std::size_t parallelSize = o.parallelMiB * kMiB;

  const auto buffer = touchedBuffer(bigSize);
  const std::string bigFile = files.file("big");
  writeBuffer(bigFile, *buffer);
  putWithCurl(bigFile, emulator.url("bench", "big"));
  std::vector<std::shared_ptr<VOKData>> parallel;
  std::vector<std::string> parallelUrls;
  for (int i = 0; i < kParallel; ++i) {
    const std::string key = "part-" + std::to_string(i);
    const std::string file = files.file(key);
    writePatternFile(file, parallelSize, 1000 + i);
    putWithCurl(file, emulator.url("bench", key));
    parallel.push_back(VOKData::initWithBucket(bucket, key));
    parallelUrls.push_back(emulator.url("bench", key));
  }

  const auto uploader = VOKData::initWithBucket(bucket, "uploaded");
  uploader->setData(buffer, "application/octet-stream");
  const auto reader = VOKData::initWithBucket(bucket, "big");
  const std::string curlTarget = emulator.url("bench", "uploaded-by-curl");
  const std::string bigUrl = emulator.url("bench", "big");

  const Best up = measure(
      "upload", o.rounds, [&] { upload(uploader); },
      [&] {
        run({"openssl", "dgst", "-md5", bigFile});
        putWithCurl(bigFile, curlTarget);
      });
  const Best one = measure(
      "get", o.rounds,
      [&] {
        warmFreshMemory(bigSize);
        return seconds([&] { get(reader, bigSize); });
      },
      [&] {
        run({"curl", "-sS", "-f", "-o", "/dev/null", bigUrl});
      });
  // A round of these takes a few tens of milliseconds, where scheduling
  // noise weighs most: three times the rounds.
  const Best five = measure(
      "5 queued gets", o.rounds * 3,
      [&] {
        warmFreshMemory(parallelSize * kParallel);
        return seconds([&] { parallelGets(parallel, parallelSize); });
      },
      [&] { parallelCurls(parallelUrls); });

  const double big = static_cast<double>(o.bigMiB);
  const double all = static_cast<double>(o.parallelMiB * kParallel);
  std::printf("best of %d rounds (%d for the queued gets); %zu MiB bodies, %d x %zu MiB queued\n",
              o.rounds, o.rounds * 3, o.bigMiB, kParallel, o.parallelMiB);
  bool ok = reportRatio("upload with Content-Md5 (VOKData::upload)", big / up.ours, big / up.theirs,
                        0.9, "openssl+curl");
  ok &=
      reportRatio("get into memory (VOKData::get)", big / one.ours, big / one.theirs, 0.9, "curl");
  ok &= reportRatio("5 queued gets at once (getWithDataCallback)", all / five.ours,
                    all / five.theirs, 0.9, "5 curls");
  return ok ? 0 : 1;
}

int getMemory(const Options& o) {
  EmulatorProcess emulator(o.emulator);
  TempDir files("vok-bench-objects");
  const auto bucket = bucketOn(emulator, "bench");
  const std::size_t size = o.bigMiB * kMiB;
  // Written and sent by a child, so none of the object is ever resident here.
  const std::string file = files.file("big");
  writePatternFile(file, size, 7);
  putWithCurl(file, emulator.url("bench", "big"));
  const auto reader = VOKData::initWithBucket(bucket, "big");

  const Memory before = memoryNow();
  VOKErrorPtr error;
  auto body = reader->get(error);
  const Memory after = memoryNow();
  if (error || !body || body->size() != size) die("get failed");
  body.reset();

  const double mib = static_cast<double>(kMiB);
  const double grown = static_cast<double>(after.peak - before.rss) / mib;
  std::printf("get of %zu MiB: resident before %.1f MiB, peak %.1f MiB\n", o.bigMiB,
              static_cast<double>(before.rss) / mib, static_cast<double>(after.peak) / mib);
  return reportAtMost("get: peak - before (MiB)", grown, 1.3 * static_cast<double>(o.bigMiB) + 16,
                      "MiB")
             ? 0
             : 1;
}

int uploadMemory(const Options& o) {
  EmulatorProcess emulator(o.emulator);
  const auto bucket = bucketOn(emulator, "bench");
  const auto buffer = touchedBuffer(o.bigMiB * kMiB);
  const auto uploader = VOKData::initWithBucket(bucket, "uploaded");
  uploader->setData(buffer, "application/octet-stream");

  const Memory before = memoryNow();
  upload(uploader);
  const Memory after = memoryNow();

  const double mib = static_cast<double>(kMiB);
  const double grown = static_cast<double>(after.peak - before.rss) / mib;
  std::printf("upload of a %zu MiB buffer: resident before %.1f MiB, peak %.1f MiB\n", o.bigMiB,
              static_cast<double>(before.rss) / mib, static_cast<double>(after.peak) / mib);
  return reportAtMost("upload: peak - before (MiB)", grown, 16, "MiB") ? 0 : 1;
}

int downloadMemory(const Options& o) {
  EmulatorProcess emulator(o.emulator);
  TempDir files("vok-bench-objects");
  const auto bucket = bucketOn(emulator, "bench");
  const std::size_t size = o.bigMiB * kMiB;
  const std::string file = files.file("big");
  writePatternFile(file, size, 9);
  putWithCurl(file, emulator.url("bench", "big"));
  const auto reader = VOKFile::initWithBucket(bucket, "big");
  const std::string target = files.file("downloaded");

  const Memory before = memoryNow();
  VOKErrorPtr error;
  reader->downloadTo(target, error);
  if (error) die("downloadTo failed: " + error->description());
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  reader->downloadTo(
      target,
      [&](bool ok, VOKErrorPtr e) {
        std::lock_guard lock(mutex);
        if (!ok) error = std::move(e);
        done = true;
        finished.notify_one();
      },
      nullptr);
  {
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
  }
  const Memory after = memoryNow();
  if (error) die("queued downloadTo failed: " + error->description());
  if (std::filesystem::file_size(target) != size) die("downloadTo wrote a short file");

  const double mib = static_cast<double>(kMiB);
  const double grown = static_cast<double>(after.peak - before.rss) / mib;
  std::printf(
      "downloadTo of %zu MiB, blocking then queued: resident before %.1f MiB, peak %.1f MiB\n",
      o.bigMiB, static_cast<double>(before.rss) / mib, static_cast<double>(after.peak) / mib);
  return reportAtMost("downloadTo: peak - before (MiB)", grown, 16, "MiB") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return guarded([&] {
    const Options o = parse(argc, argv);
    if (o.mode == "throughput") return throughput(o);
    if (o.mode == "get-memory") return getMemory(o);
    if (o.mode == "upload-memory") return uploadMemory(o);
    if (o.mode == "download-memory") return downloadMemory(o);
    die("unknown mode " + o.mode);
  });
}
