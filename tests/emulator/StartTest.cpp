// One emulator per port and per data folder: a second one fails at start
// with a clear message instead of splitting the traffic or the folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Botocore.h"
#include "PlainHttp.h"
#include "RawClient.h"
#include "TempDir.h"
#include "emulator/Emulator.h"

namespace vok::emulator::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 20s;

std::string url(int port, const std::string& key) {
  return "http://b.localhost:" + std::to_string(port) + "/" + key;
}

// The vok-emulator program in a child process, its output (both streams)
// read through one pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    args.insert(args.begin(), VOK_EMULATOR_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {  // only async-signal-safe calls until exec
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Reads output until text has come, the program has closed its end, or
  // the deadline.
  bool waitForOutput(const std::string& text) {
    const auto deadline = Clock::now() + kDeadline;
    while (output_.find(text) == std::string::npos && Clock::now() < deadline && out_ >= 0) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        ::close(out_);
        out_ = -1;
        break;
      }
      output_.append(buf, static_cast<size_t>(n));
    }
    return output_.find(text) != std::string::npos;
  }
  // The exit code once the program has ended by itself, read to the end.
  std::optional<int> exitCode() {
    waitForOutput("\x01never");
    const auto deadline = Clock::now() + kDeadline;
    while (!status_ && Clock::now() < deadline) {
      int s = 0;
      if (::waitpid(pid_, &s, WNOHANG) == pid_) {
        status_ = s;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    int s = 0;
    ::waitpid(pid_, &s, 0);
    status_ = s;
  }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> status_;
};

// Puts 20 objects and reads each back at once; the number missing.
int lostOf20(int port) {
  int lost = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string key = "k" + std::to_string(i);
    if (send("PUT", url(port, key), {}, key).status != 200 ||
        send("HEAD", url(port, key)).status != 200) {
      ++lost;
    }
  }
  return lost;
}

TEST(StartTest, ASecondEmulatorOnAPortInUseFailsAndTheFirstKeepsEveryObject) {
  Emulator first;
  first.start();
  EmulatorOptions o;
  o.port = first.port();
  Emulator second(o);
  try {
    second.start();
    ADD_FAILURE() << "a second emulator started on port " << o.port;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot listen on 127.0.0.1:" + std::to_string(o.port) + ": address in use");
  }
  EXPECT_EQ(lostOf20(first.port()), 0);

  Program program({"--port", std::to_string(first.port())});
  EXPECT_EQ(program.exitCode(), 1);
  EXPECT_NE(program.output().find("vok-emulator: cannot listen on 127.0.0.1:" +
                                  std::to_string(first.port()) + ": address in use\n"),
            std::string::npos)
      << program.output();
  EXPECT_EQ(lostOf20(first.port()), 0);
}

TEST(StartTest, ARestartedEmulatorBindsItsPortAtOnce) {
  int port = 0;
  {
    Emulator first;
    first.start();
    port = first.port();
    // The emulator closes this connection first, so its side of it waits
    // out TIME_WAIT on the port: only SO_REUSEADDR lets a new one bind.
    RawClient client(port);
    ASSERT_TRUE(client.send("GET /k HTTP/1.1\r\nHost: b.localhost\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(client.closedByServer(kDeadline));
    EXPECT_EQ(client.received().rfind("HTTP/1.1 404", 0), 0u) << client.received();
  }
  EmulatorOptions o;
  o.port = port;
  Emulator again(o);
  ASSERT_NO_THROW(again.start());
  EXPECT_EQ(lostOf20(port), 0);
}

TEST(StartTest, ADataFolderServesOneEmulatorAtATime) {
  TempDir dir;
  EmulatorOptions o;
  o.dataDir = (dir.path() / "data").string();
  const std::string inUse =
      "data folder " + *o.dataDir + " in use by process " + std::to_string(::getpid());
  {
    Emulator first(o);
    first.start();
    ASSERT_EQ(send("PUT", url(first.port(), "kept"), {}, "v").status, 200);
    try {
      Emulator second(o);
      ADD_FAILURE() << "a second emulator opened the folder";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), inUse);
    }
    Program program({"--data-dir", *o.dataDir});
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_NE(program.output().find("vok-emulator: " + inUse + "\n"), std::string::npos)
        << program.output();
    EXPECT_EQ(first.object("b", "kept")->data, "v");
  }
  // Free once the holder has gone, also when it was killed.
  Program holder({"--data-dir", *o.dataDir});
  ASSERT_TRUE(holder.waitForOutput("listening on")) << holder.output();
  try {
    Emulator blocked(o);
    ADD_FAILURE() << "the folder was not held by process " << holder.pid();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "data folder " + *o.dataDir + " in use by process " + std::to_string(holder.pid()));
  }
  holder.kill();
  Emulator after(o);
  after.start();
  EXPECT_EQ(after.object("b", "kept")->data, "v");
}

TEST(StartTest, TheProgramTakesTheSigningSchemeAndRegionItChecks) {
  for (const char* bad : {"v3", "V4", ""}) {
    Program refused({"--signature", bad});
    EXPECT_EQ(refused.exitCode(), 2) << bad << ": " << refused.output();
  }
  TempDir dir;
  const std::string secretFile = dir.write("secret", "program-secret\n");
  Program program({"--port", "0", "--access-key-id", "PROGRAMKEY", "--secret-file", secretFile,
                   "--signature", "v4", "--region", "eu-west-1", "--default-access", "private"});
  ASSERT_TRUE(program.waitForOutput("\n")) << program.output();
  const auto colon = program.output().rfind(':');
  ASSERT_NE(colon, std::string::npos) << program.output();
  const std::string port =
      program.output().substr(colon + 1, program.output().find('\n') - colon - 1);
  struct Case {
    std::string sign, region;
    long status;
    std::string code;
  } cases[] = {
      {"header", "eu-west-1", 404, "NoSuchKey"},
      {"query", "eu-west-1", 404, "NoSuchKey"},
      {"header", "us-east-1", 400, "AuthorizationHeaderMalformed"},
      {"v2", "eu-west-1", 400, "InvalidRequest"},
  };
  std::vector<BotocoreRequest> requests;
  for (const auto& c : cases) {
    BotocoreRequest r;
    r.name = c.sign + " in " + c.region;
    r.url = "http://localhost:" + port + "/b/missing";
    r.sign = c.sign;
    r.region = c.region;
    r.accessKey = "PROGRAMKEY";
    r.secret = "program-secret";
    requests.push_back(r);
  }
  const auto replies = sendWithBotocore(requests);
  ASSERT_EQ(replies.size(), requests.size());
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(requests[i].name);
    EXPECT_EQ(replies[i].status, cases[i].status) << replies[i].body;
    EXPECT_EQ(replies[i].xml("Code"), cases[i].code);
  }
}

}  // namespace
}  // namespace vok::emulator::testing
