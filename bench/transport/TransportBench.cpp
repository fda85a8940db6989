// Measures the library's blocking transfers against the curl command on one
// in-process emulator and prints the ratios:
//   GET 256 MiB into memory via executeHttpRequest  vs  curl -o /dev/null
//   PUT 256 MiB from a buffer via executeHttpRequest vs  curl -T file
//   1 KiB GETs on one thread, reused connection      vs  one curl process
// Each figure is the best of --rounds runs, alternating ours and curl's.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "emulator/Emulator.h"
#include "vok/VOKTool.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = 1 << 20;

// Wall time of one call on the monotonic clock, so a change of the system time can't distort it.
// Everything inside the callable counts, including building requests and, for curl, starting the
// process and waiting for it to end.
double seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the arguments by value because the spawned argv needs writable, null-terminated strings
// that stay alive through the call. Blocks until curl ends, and any failure ends the benchmark
// with status 2, so a failed run never yields a time.
void runCurl(std::vector<std::string> args) {
  args.insert(args.begin(), "curl");
  std::vector<char*> argv;
  // These pointers go into the strings of args, so args must not grow or change from here on.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("curl");
    std::exit(2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // WEXITSTATUS means something only after a normal exit, hence the order; a curl killed by a
  // signal counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed (%d)\n", status);
    std::exit(2);
  }
}

void check(const VOKErrorPtr& error, const VOKHTTPResponsePtr& response, const char* what) {
  // The null test on response must come before statusCode(). Redirects fail as well: 204 passes,
  // 301 does not.
  if (error || !response || response->statusCode() >= 300) {
    std::fprintf(stderr, "%s failed: %s\n", what, error ? error->description().c_str() : "status");
    std::exit(2);
  }
}

// Best times in seconds. The huge start value loses to the first real measurement in std::min.
struct Pair {
  double ours = 1e30;
  double theirs = 1e30;
};

void report(const char* name, const Pair& time, double units, const char* unit, double goal) {
  const double ours = units / time.ours, theirs = units / time.theirs;
  const double ratio = ours / theirs;
  std::printf("%-34s ours %9.1f %s   curl %9.1f %s   ratio %.2f (goal >= %.1f) %s\n", name, ours,
              unit, theirs, unit, ratio, goal, ratio >= goal ? "ok" : "BELOW GOAL");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::size_t bigMiB = 256;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc)
      bigMiB = std::strtoul(argv[++i], nullptr, 10);
  }
  vok::emulator::Emulator emulator;
  emulator.start();
  const std::string base = "http://bench." + emulator.hostId() + "/";

  const std::size_t bigSize = bigMiB * kMiB;
  std::string big(bigSize, '\0');
  // Marks the start of each 4 KiB block with its index cut to one byte, so the marks repeat every
  // 256 blocks, or 1 MiB.
  for (std::size_t i = 0; i < bigSize; i += 4096) big[i] = static_cast<char>(i / 4096);
  emulator.putObject("bench", "big", big);
  char path[] = "/tmp/vok-bench-XXXXXX";
  // mkstemp creates the file and fills in the unique name; the data then goes in through a stream
  // opened on that name.
  const int fd = mkstemp(path);
  {
    std::ofstream file(path, std::ios::binary);
    file.write(big.data(), static_cast<std::streamsize>(big.size()));
  }
  close(fd);
  const auto upload = VOKBuffer::make(big.data(), big.size());
  big.clear();
  // clear() alone keeps the capacity; this asks for the memory back before anything is timed.
  big.shrink_to_fit();

  constexpr int kSmall = 1000;
  const std::string small(1024, 's');
  std::string config = std::string(path) + ".curlrc";
  {
    // The inner scope closes the stream, so the whole config is on disk before curl reads it.
    std::ofstream rc(config);
    for (int i = 0; i < kSmall; ++i) {
      emulator.putObject("bench", "small-" + std::to_string(i), small);
      // curl matches outputs to URLs in order, so each URL needs its own output line.
      rc << "url = \"" << base << "small-" << i << "\"\noutput = \"/dev/null\"\n";
    }
  }

  Pair get, put, smallGets;
  for (int round = 0; round < rounds; ++round) {
    get.ours =
        std::min(get.ours, seconds([&] {
                   VOKHTTPResponsePtr response;
                   VOKErrorPtr error;
                   auto body = VOKTool::executeHttpRequest(
                       VOKURLRequest(base + "big", VOKURLRequest::ReloadIgnoringLocalCacheData, 0),
                       response, error);
                   check(error, response, "GET");
                   // Keeps a short body from passing as a fast transfer.
                   if (!body || body->size() != bigSize) std::exit(2);
                 }));
    get.theirs = std::min(get.theirs, seconds([&] {
                            runCurl({"-sS", "-o", "/dev/null", base + "big"});
                          }));

    put.ours = std::min(put.ours, seconds([&] {
                          VOKURLRequest request(base + "uploaded",
                                                VOKURLRequest::ReloadIgnoringLocalCacheData, 0);
                          request.setHTTPMethod("PUT");
                          request.setHTTPBody(upload);
                          VOKHTTPResponsePtr response;
                          VOKErrorPtr error;
                          VOKTool::executeHttpRequest(request, response, error);
                          check(error, response, "PUT");
                        }));
    put.theirs =
        std::min(put.theirs, seconds([&] {
                   runCurl({"-sS", "-o", "/dev/null", "-T", path, base + "uploaded-by-curl"});
                 }));

    smallGets.ours = std::min(smallGets.ours, seconds([&] {
                                for (int i = 0; i < kSmall; ++i) {
                                  VOKHTTPResponsePtr response;
                                  VOKErrorPtr error;
                                  VOKTool::executeHttpRequest(
                                      VOKURLRequest(base + "small-" + std::to_string(i),
                                                    VOKURLRequest::ReloadIgnoringLocalCacheData, 0),
                                      response, error);
                                  check(error, response, "small GET");
                                }
                              }));
    // The one process start is part of this time, spread over all 1000 requests.
    smallGets.theirs = std::min(smallGets.theirs, seconds([&] { runCurl({"-sS", "-K", config}); }));
    // Runs between rounds, outside the timed calls, after about 2000 requests.
    emulator.clearJournal();
  }
  // Every round's curl runs read both files, so they can go only after the loop.
  unlink(path);
  unlink(config.c_str());

  const double mib = static_cast<double>(bigSize) / kMiB;
  std::printf("best of %d rounds, %zu MiB bodies\n", rounds, bigMiB);
  report("GET into memory (MiB/s)", get, mib, "MiB/s", 0.7);
  report("PUT from a buffer (MiB/s)", put, mib, "MiB/s", 0.9);
  report("1 KiB GETs, one connection (req/s)", smallGets, kSmall, "req/s", 0.9);
  return 0;
}
