/*
 * Turns termination signals into something a waiting thread can poll next to the end of a job.
 * blockTerminationSignals() stores the signal descriptor, Waiter::wait() polls it beside the
 * waiter's own eventfd, and the signal read there decides the exit code. Blocking comes first:
 * until the descriptor exists, wait() watches the eventfd alone.
 */
#include "Interrupts.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace vok::tools {

namespace {

int gSignalFd = -1;
int gLastSignal = SIGINT;

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void blockTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A signalfd reports only signals that stay blocked; an unblocked one would take its default
  // action and end the process.
  gSignalFd = signalfd(-1, &set, SFD_CLOEXEC);
  // A closed reader of our output must not kill us in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
}

int interruptedExitCode() { return 128 + gLastSignal; }

void leaveNow(int code) {
  // _Exit runs no destructors or atexit handlers and flushes no streams, so buffered output would
  // be lost without these calls.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

Waiter::Waiter() : event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (event_ < 0) throw std::runtime_error("cannot make an eventfd");
}

Waiter::~Waiter() { close(event_); }

void Waiter::notify() {
  const std::uint64_t one = 1;
  // Cannot fail short of a counter overflow.
  [[maybe_unused]] const auto written = write(event_, &one, sizeof one);
}

bool Waiter::wait(const std::function<void()>& tick, std::chrono::milliseconds interval) {
  const int timeout = interval.count() > 0 ? static_cast<int>(interval.count()) : -1;
  for (;;) {
    pollfd fds[2] = {{event_, POLLIN, 0}, {gSignalFd, POLLIN, 0}};
    const int ready = poll(fds, gSignalFd < 0 ? 1 : 2, timeout);
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    // Work that finished wins over a signal that came at the same moment.
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      // The read resets the counter to zero, so several notify() calls before it count as one.
      std::uint64_t count = 0;
      [[maybe_unused]] const auto got = read(event_, &count, sizeof count);
      return true;
    }
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (read(gSignalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        gLastSignal = static_cast<int>(info.ssi_signo);
      }
      return false;
    }
    if (ready == 0 && tick) tick();
  }
}

void runInterruptibly(const std::function<void()>& work) {
  Waiter waiter;
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    waiter.notify();
  });
  // On an interrupt the process ends inside this branch, so the locals the worker still refers to
  // are never destroyed under it.
  if (!waiter.wait()) {
    std::cerr << "vok: interrupted\n";
    leaveNow(interruptedExitCode());
  }
  // Joining first makes the worker's write to `failure` visible here.
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vok::tools
