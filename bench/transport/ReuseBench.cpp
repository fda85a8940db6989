// The library's blocking executor against plain libcurl, in one process, on
// one in-process emulator, both on a kept-alive connection:
//   1 MiB GETs, one after another        (ratio: libcurl's time over ours)
//   1-byte GET latency, p50 and p99      (ratio: libcurl's over ours)
// The libcurl side is what a careful caller writes by hand: one easy handle
// reused for every request, the body buffer reserved once from
// Content-Length. The two take turns in short blocks of requests, so that
// both see the same warm memory, the same server and the same load; figures
// are medians (of blocks) and percentiles (of requests).
// Page faults per request are printed too: they are what mid-sized bodies
// pay for memory the kernel hands out fresh.
#include <curl/curl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emulator/Emulator.h"
#include "vok/VOKTool.h"

namespace {

using Clock = std::chrono::steady_clock;

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void fail(const char* what) {
  std::fprintf(stderr, "%s failed\n", what);
  std::exit(2);
}

// One GET through the library's blocking executor; returns the body size.
std::size_t oursGet(const std::string& url) {
  VOKHTTPResponsePtr response;
  VOKErrorPtr error;
  auto body = VOKTool::executeHttpRequest(
      VOKURLRequest(url, VOKURLRequest::ReloadIgnoringLocalCacheData, 0), response, error);
  if (error || !response || response->statusCode() != 200 || !body) fail("our GET");
  return body->size();
}

// Plain libcurl: one handle for every request, the body reserved once.
class PlainCurl {
 public:
  PlainCurl() : easy_(curl_easy_init()) {
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &PlainCurl::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &PlainCurl::onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  }
  ~PlainCurl() { curl_easy_cleanup(easy_); }

  std::size_t get(const std::string& url) {
    body_ = std::vector<char>();
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    long status = 0;
    if (curl_easy_perform(easy_) != CURLE_OK ||
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      fail("libcurl GET");
    }
    return body_.size();
  }

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    const std::size_t length = size * count;
    constexpr char kName[] = "content-length:";
    if (length > sizeof kName && strncasecmp(data, kName, sizeof kName - 1) == 0) {
      static_cast<PlainCurl*>(self)->body_.reserve(
          std::strtoull(data + sizeof kName - 1, nullptr, 10));
    }
    return length;
  }
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto& body = static_cast<PlainCurl*>(self)->body_;
    body.insert(body.end(), data, data + size * count);
    return size * count;
  }

  CURL* easy_;
  std::vector<char> body_;
};

// User-space instructions of the calling thread (the client side only: the
// emulator runs on threads of its own); -1 where the machine offers no
// counter.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  long long read() const {
    long long value = -1;
    if (fd_ < 0 || ::read(fd_, &value, sizeof value) != sizeof value) return -1;
    return value;
  }

 private:
  int fd_ = -1;
};

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// Runs the two sides in turn, `block` requests at a time, so that both see
// the same load on a shared machine while each keeps a steady stream on its
// connection. With `perRequest` a sample is one request, else one block;
// samples are microseconds per request.
void alternate(std::vector<double>& ours, std::vector<double>& theirs, int requests, int block,
               bool perRequest, const std::function<void()>& oursOne,
               const std::function<void()>& theirsOne) {
  auto run = [&](std::vector<double>& into, const std::function<void()>& one) {
    const auto blockStart = Clock::now();
    for (int i = 0; i < block; ++i) {
      const auto start = Clock::now();
      one();
      if (perRequest) {
        into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    }
    if (!perRequest) {
      into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - blockStart).count() /
                     block);
    }
  };
  for (int done = 0; done < requests; done += block) {
    run(ours, oursOne);
    run(theirs, theirsOne);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, bigRequests = 300, smallRequests = 5000;
  std::size_t bigBytes = 1 << 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--requests") == 0) bigRequests = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--small") == 0) smallRequests = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--kib") == 0) bigBytes = std::strtoul(argv[i + 1], nullptr, 10) << 10;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  vok::emulator::Emulator emulator;
  emulator.start();
  const std::string base = "http://bench." + emulator.hostId() + "/";
  emulator.putObject("bench", "mid", std::string(bigBytes, 'm'));
  emulator.putObject("bench", "byte", "b");
  PlainCurl plain;

  // Warm both sides: connections open, handles and heaps grown.
  for (int i = 0; i < 20; ++i) {
    if (oursGet(base + "mid") != bigBytes || plain.get(base + "mid") != bigBytes) fail("warm-up");
    oursGet(base + "byte");
    plain.get(base + "byte");
  }

  std::vector<double> oursBig, theirsBig, oursSmall, theirsSmall;
  long oursFaults = 0, theirsFaults = 0;
  for (int round = 0; round < rounds; ++round) {
    const long before = minorFaults();
    for (int i = 0; i < bigRequests; ++i) oursGet(base + "mid");
    const long between = minorFaults();
    for (int i = 0; i < bigRequests; ++i) plain.get(base + "mid");
    oursFaults += between - before;
    theirsFaults += minorFaults() - between;
    alternate(
        oursBig, theirsBig, bigRequests, 25, false, [&] { oursGet(base + "mid"); },
        [&] { plain.get(base + "mid"); });
    alternate(
        oursSmall, theirsSmall, smallRequests, 100, true, [&] { oursGet(base + "byte"); },
        [&] { plain.get(base + "byte"); });
    emulator.clearJournal();
  }

  InstructionCounter counter;
  auto instructionsPerGet = [&](const std::function<void()>& one) {
    const long long before = counter.read();
    for (int i = 0; i < smallRequests; ++i) one();
    const long long after = counter.read();
    return before < 0 || after < 0 ? -1.0 : static_cast<double>(after - before) / smallRequests;
  };
  const double oursInstructions = instructionsPerGet([&] { oursGet(base + "byte"); });
  const double theirsInstructions = instructionsPerGet([&] { plain.get(base + "byte"); });

  const double mib = static_cast<double>(bigBytes) / (1 << 20);
  const double oursMedian = percentile(oursBig, 0.5), theirsMedian = percentile(theirsBig, 0.5);
  const double perGet = static_cast<double>(rounds) * bigRequests;
  std::printf(
      "%d rounds; %d GETs of %zu KiB and %d 1-byte GETs per side per round, the two sides "
      "taking turns in blocks of 25 and 100\n",
      rounds, bigRequests, bigBytes >> 10, smallRequests);
  const double ratio = theirsMedian / oursMedian;
  std::printf(
      "%zu KiB GETs, reused connection, median: ours %.0f MiB/s (%.1f faults/GET), "
      "libcurl %.0f MiB/s (%.1f faults/GET); libcurl's time over ours %.2f (goal >= 1.0) "
      "%s\n",
      bigBytes >> 10, mib / (oursMedian / 1e6), static_cast<double>(oursFaults) / perGet,
      mib / (theirsMedian / 1e6), static_cast<double>(theirsFaults) / perGet, ratio,
      ratio >= 1.0 ? "ok" : "BELOW GOAL");
  for (const double p : {0.5, 0.99}) {
    const double o = percentile(oursSmall, p), t = percentile(theirsSmall, p);
    std::printf(
        "1-byte GET latency p%.0f: ours %.1f us, libcurl %.1f us; libcurl's over ours "
        "%.2f (goal >= 0.9) %s\n",
        p * 100, o, t, t / o, t / o >= 0.9 ? "ok" : "BELOW GOAL");
  }
  if (oursInstructions > 0 && theirsInstructions > 0) {
    std::printf(
        "instructions per 1-byte GET (client thread, user space): ours %.0f, libcurl %.0f "
        "(ours/libcurl %.2f)\n",
        oursInstructions, theirsInstructions, oursInstructions / theirsInstructions);
  } else {
    std::printf("instructions per 1-byte GET: no hardware counter here\n");
  }
  return 0;
}
