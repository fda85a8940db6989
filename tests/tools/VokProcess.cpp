/*
 * Starts a program with posix_spawn, sends its output to numbered files and waits for its end
 * through a pidfd with a deadline. The exit status is stored once the child has been reaped, and
 * signalling, waiting and the destructor all check it first, because a reaped pid may belong to
 * another process. Output is read back from the files, even while the child runs; run() combines
 * start, wait and reading.
 */
#include "VokProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vok::test {

namespace {

// Numbers the processes of this test program, so that several in one folder do not overwrite each
// other's output; atomic in case threads start them.
std::atomic<int> gNext{0};

}  // namespace

Process::Process(const std::vector<std::string>& argv, const Environment& env,
                 const std::filesystem::path& dir) {
  const int n = ++gNext;
  outPath_ = dir / ("process-" + std::to_string(n) + ".out");
  errPath_ = dir / ("process-" + std::to_string(n) + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The test process may block signals in some threads; the child starts
  // with none blocked and default dispositions, like a program from a shell.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Without these flags posix_spawn ignores the mask and the default set stored above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // `envp` will point into these strings, so the vector has to be complete before the first
  // pointer is taken: growing it could move them.
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  // There is no search in PATH, so `argv` must begin with a usable path and must not be empty.
  const int rc = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0] + " failed");
  // A pidfd becomes readable when the process ends, which gives wait() something to poll with a
  // timeout.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

Process::~Process() {
  // An unreaped child keeps its pid, so the signal cannot hit a stranger. SIGKILL cannot be
  // caught, so the wait ends.
  if (!status_) {
    kill(pid_, SIGKILL);
    int ignored = 0;
    waitpid(pid_, &ignored, 0);
  }
  if (pidfd_ >= 0) close(pidfd_);
}

void Process::signal(int number) {
  if (!status_) kill(pid_, number);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped once; later calls return the stored status.
  if (status_) return status_;
  pollfd fd{pidfd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The rest is computed anew in each round, so an interrupted poll does not extend the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return status_;
  }
}

std::string Process::out() const { return readFile(outPath_); }
std::string Process::err() const { return readFile(errPath_); }

bool Process::waitForOut(const std::string& text, std::chrono::milliseconds timeout) const {
  // The output is a file: check it again at short intervals until the
  // text is there or the deadline passes.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The text is looked for before the clock, so even a timeout of zero gets one look.
  while (out().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool Process::waitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (err().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Finished run(const std::vector<std::string>& argv, const Environment& env,
             const std::filesystem::path& dir) {
  Process process(argv, env, dir);
  Finished finished;
  // After a timeout the output so far is still returned, and the destructor kills the child.
  finished.status = process.wait().value_or(-1);
  finished.out = process.out();
  finished.err = process.err();
  return finished;
}

std::string readFile(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string, not as an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  // "a\n\nb" gives three lines, the second empty; an empty text gives none.
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

}  // namespace vok::test
