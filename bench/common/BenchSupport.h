// What the end-to-end benchmarks share: an emulator in a process of its own
// (so its memory and storage are not the benchmark's), child processes for
// the curl and openssl commands they are held against, the process's
// resident-memory figures, and the report lines.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vok/vok.h"

extern char** environ;

namespace vok::bench {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Thrown instead of exiting, so the emulator process and the temporary
// folders go with the benchmark; main() prints it and exits with 2.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void die(const std::string& what) { throw Failure(what); }

template <class Main>
int guarded(Main main) {
  try {
    return main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}

inline double seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts `args` with its standard output on /dev/null (openssl prints the
// digest) and returns its pid.
inline pid_t spawnQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

inline void waitFor(pid_t pid, const std::string& what) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(what + " failed (status " + std::to_string(status) + ")");
  }
}

inline void run(std::vector<std::string> args) {
  const std::string what = args.front();
  waitFor(spawnQuiet(std::move(args)), what);
}

// A fresh folder under the temporary folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const char* prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `vok-emulator --port 0 --data-dir DIR [extra...]` as a child process,
// stopped with SIGTERM when this goes. `host` is the name it answers to
// (its --endpoint-host, when `extra` gives one).
class EmulatorProcess {
 public:
  explicit EmulatorProcess(const std::string& program, std::vector<std::string> extra = {},
                           std::string host = "localhost")
      : data_("vok-bench-emulator"), host_(std::move(host)) {
    int out[2];
    if (pipe(out) != 0) die("pipe");
    std::vector<std::string> args = {program, "--port", "0", "--data-dir", data_.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) die("fork: " + std::string(std::strerror(errno)));
    if (pid_ == 0) {
      // A benchmark killed by a signal takes its emulator along.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    // The first line names the address: "listening on 127.0.0.1:PORT", with
    // " (TLS)" after it when serving TLS.
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const std::string prefix = "listening on ";
    const auto colon = line.find(':', prefix.size());
    const auto end =
        colon == std::string::npos ? colon : line.find_first_not_of("0123456789", colon + 1);
    if (line.rfind(prefix, 0) != 0 || colon == std::string::npos || end == colon + 1) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      die("the emulator did not start: \"" + line + "\"");
    }
    port_ = line.substr(colon + 1, end == std::string::npos ? end : end - colon - 1);
  }
  ~EmulatorProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  std::string hostId() const { return host_ + ":" + port_; }
  std::string url(const std::string& bucket, const std::string& key) const {
    return "http://" + bucket + "." + hostId() + "/" + key;
  }

 private:
  TempDir data_;
  std::string host_;
  pid_t pid_ = 0;
  std::string port_;
};

// The emulator next to this build's benchmarks unless --emulator names one.
inline std::string emulatorProgram(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--emulator") == 0) return argv[i + 1];
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "../../emulator/vok-emulator").lexically_normal().string();
}

inline int intOption(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

// Public buckets on the emulator: no token generator, no signing.
inline std::shared_ptr<VOKBucket> bucketOn(const EmulatorProcess& emulator,
                                           const std::string& name) {
  const auto client = VOKClient::sharedInstanceManage();
  client->setGlobalDefaultBucketHostId(emulator.hostId());
  client->setGlobalDefaultBucketAcl(ACL_PUBLIC_READ_WRITE);
  return VOKBucket::initWithBucket(name);
}

// A pattern that differs from one MiB to the next, so no layer can take a
// shortcut on repeated bytes.
inline void fillPattern(std::uint8_t* bytes, std::size_t size, std::uint64_t seed) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(bytes + i, &x, 8);
  }
  for (std::size_t i = size & ~std::size_t{7}; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i);
}

// Writes `size` bytes of the pattern to `path` one MiB at a time, so the
// writer's own peak memory stays small.
inline void writePatternFile(const std::string& path, std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> chunk(kMiB);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::size_t done = 0; done < size; done += chunk.size()) {
    const std::size_t n = std::min(chunk.size(), size - done);
    fillPattern(chunk.data(), n, seed + done / kMiB);
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
  }
  if (!out.flush()) die("cannot write " + path);
}

// Faults in and gives back `size` bytes the way a large reply buffer is
// made. On this kind of VM memory the guest freed goes back to the host after
// about 2 s, and the first touch of it afterwards costs several times more: a
// reply buffer made after an idle pause would pay that, the curl command
// (which keeps no body) would not.
inline void warmFreshMemory(std::size_t size) {
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) die("mmap");
  madvise(block, size, MADV_HUGEPAGE);
  auto* bytes = static_cast<volatile std::uint8_t*>(block);
  for (std::size_t i = 0; i < size; i += 4096) bytes[i] = 1;
  munmap(block, size);
}

struct Memory {
  std::size_t rss = 0;   // VmRSS
  std::size_t peak = 0;  // VmHWM
};

inline Memory memoryNow() {
  Memory m;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    const auto kib = [&] { return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024; };
    if (line.rfind("VmRSS:", 0) == 0) m.rss = kib();
    if (line.rfind("VmHWM:", 0) == 0) m.peak = kib();
  }
  return m;
}

inline const char* verdict(bool ok) { return ok ? "ok" : "BELOW GOAL"; }

// Throughput of ours against theirs, goal on the ratio.
inline bool reportRatio(const char* name, double oursMiBs, double theirsMiBs, double goal,
                        const char* theirsName) {
  const double ratio = oursMiBs / theirsMiBs;
  std::printf("%-44s ours %8.1f MiB/s  %s %8.1f MiB/s  ratio %.2f (goal >= %.2f) %s\n", name,
              oursMiBs, theirsName, theirsMiBs, ratio, goal, verdict(ratio >= goal));
  return ratio >= goal;
}

// A ratio (theirs over ours) with a lower limit.
inline bool reportAtLeast(const char* name, double ratio, double goal) {
  std::printf("%-44s ratio %.2f (goal >= %.2f) %s\n", name, ratio, goal, verdict(ratio >= goal));
  return ratio >= goal;
}

// A figure with an upper limit.
inline bool reportAtMost(const char* name, double value, double limit, const char* unit) {
  std::printf("%-44s %10.2f %s (goal <= %.2f %s) %s\n", name, value, unit, limit, unit,
              verdict(value <= limit));
  return value <= limit;
}

}  // namespace vok::bench
