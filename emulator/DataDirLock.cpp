#include "emulator/DataDirLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace vok::emulator {
namespace fs = std::filesystem;
namespace {

// The holder writes its number just after it has the lock; a reader that
// comes between the two waits a moment for it.
std::string holderOf(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    std::string pid = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) return pid;
    if (std::chrono::steady_clock::now() >= deadline) return "unknown";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

DataDirLock::DataDirLock(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    throw std::runtime_error("cannot create data folder " + dir.string() + ": " + ec.message());
  const fs::path file = dir / "lock";
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
  }
  // flock, not fcntl locks: those belong to the process, so a second
  // emulator in the same process would not be kept out.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    const std::string message =
        err == EWOULDBLOCK ? "data folder " + dir.string() + " in use by process " + holderOf(fd_)
                           : "cannot lock data folder " + dir.string() + ": " + std::strerror(err);
    ::close(fd_);
    throw std::runtime_error(message);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Written over the last holder's number, then cut to length, so a reader
  // never sees an empty file or a mix it would take for a number.
  if (::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) ||
      ::ftruncate(fd_, static_cast<off_t>(pid.size())) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
  }
}

DataDirLock::~DataDirLock() {
  // The file stays: removing it would let a newcomer lock a fresh file
  // while a third still waits on the old one.
  ::close(fd_);
}

}  // namespace vok::emulator
