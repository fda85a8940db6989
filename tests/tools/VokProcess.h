// The vok program (and the pty driver) run as real processes from the tests:
// a whole environment of the test's choosing, output into files of the
// test's folder, waits with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vok::test {

using Environment = std::map<std::string, std::string>;

// Generous: the machine may be busy, and a wait that succeeds returns early.
inline constexpr std::chrono::seconds kProcessWait{120};

class Process {
 public:
  // Starts `argv` with exactly `env` as its environment; standard output and
  // error go to files in `dir`, standard input is /dev/null.
  Process(const std::vector<std::string>& argv, const Environment& env,
          const std::filesystem::path& dir);
  // Kills and reaps the process if it still runs.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number);
  // The exit status (128 + N for signal N), or nullopt when the deadline
  // passed first.
  std::optional<int> wait(std::chrono::milliseconds timeout = kProcessWait);
  std::string out() const;
  std::string err() const;
  // Waits until standard output (error) holds `text`.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = kProcessWait) const;
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = kProcessWait) const;

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
  std::filesystem::path outPath_;
  std::filesystem::path errPath_;
};

struct Finished {
  int status = -1;  // -1: did not end within the deadline
  std::string out;
  std::string err;
};

// Runs to the end.
Finished run(const std::vector<std::string>& argv, const Environment& env,
             const std::filesystem::path& dir);

std::string readFile(const std::filesystem::path& path);
// The lines of `text`, without their line feeds.
std::vector<std::string> lines(const std::string& text);

}  // namespace vok::test
