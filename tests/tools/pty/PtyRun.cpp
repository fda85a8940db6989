// pty_run [--cols N] [--interrupt-on TEXT] [--] PROGRAM ARGS...
//
// Runs PROGRAM on a new pseudo-terminal as its controlling terminal
// (standard input, output and error), copies everything it writes to our
// standard output, and exits with its status (128 + N when signal N ended
// it). With --interrupt-on, types Ctrl-C once TEXT has appeared in the
// output, so the terminal itself sends SIGINT, as for a person at a
// keyboard. This process starts no thread, so forking here is safe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Far beyond any run of the tests; only a hung child reaches it.
constexpr unsigned kGiveUpSeconds = 300;

pid_t gChild = -1;

void onAlarm(int) {
  if (gChild > 0) kill(gChild, SIGKILL);
}

int usage() {
  std::fprintf(stderr, "usage: pty_run [--cols N] [--interrupt-on TEXT] [--] PROGRAM ARGS...\n");
  return 2;
}

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short cols = 100;
  std::string interruptOn;
  int first = 1;
  while (first < argc && std::strncmp(argv[first], "--", 2) == 0) {
    const std::string flag = argv[first];
    if (flag == "--") {
      ++first;
      break;
    }
    if (first + 1 >= argc) return usage();
    if (flag == "--cols") {
      cols = static_cast<unsigned short>(std::atoi(argv[first + 1]));
    } else if (flag == "--interrupt-on") {
      interruptOn = argv[first + 1];
    } else {
      return usage();
    }
    first += 2;
  }
  if (first >= argc) return usage();

  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("pty_run: posix_openpt");
    return 1;
  }
  const char* slaveName = ptsname(master);
  winsize size{};
  size.ws_row = 40;
  size.ws_col = cols;

  gChild = fork();
  if (gChild < 0) {
    std::perror("pty_run: fork");
    return 1;
  }
  if (gChild == 0) {
    setsid();
    const int slave = open(slaveName, O_RDWR);
    if (slave < 0) _exit(127);
    ioctl(slave, TIOCSCTTY, 0);
    ioctl(slave, TIOCSWINSZ, &size);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) close(slave);
    close(master);
    execvp(argv[first], argv + first);
    _exit(127);
  }

  std::signal(SIGALRM, onAlarm);
  alarm(kGiveUpSeconds);
  std::string seen;
  bool interrupted = interruptOn.empty();
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // EIO: every holder of the terminal's other end has closed it.
    if (n <= 0) break;
    writeAll(STDOUT_FILENO, buffer, static_cast<std::size_t>(n));
    if (!interrupted) {
      seen.append(buffer, static_cast<std::size_t>(n));
      if (seen.find(interruptOn) != std::string::npos) {
        const char ctrlC = '\x03';
        writeAll(master, &ctrlC, 1);
        interrupted = true;
      }
    }
  }
  int status = 0;
  while (waitpid(gChild, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
