// Load: many queued operations of mixed kinds each report exactly once with
// never more than five in flight; many blocking GETs from eight application
// threads all succeed; a second round of the same load leaves resident
// memory and the open descriptors where the first left them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <set>
#include <sstream>

#include "FaultSupport.h"

using namespace vok::faults;
using vok::test::emulator;

namespace {

constexpr int kQueued = 1000;
constexpr int kBlocking = 10000;
constexpr int kThreads = 8;
constexpr int kObjects = 50;
constexpr std::size_t kObjectSize = 1024;
constexpr std::chrono::seconds kRoundLimit{150};

const std::string kBucket = "load";

// Key and content wrap at the same modulus, so any index maps to a stored object and its expected
// bytes: 57 gives "get-7" and the pattern seeded with 7.
std::string objectKey(int i) { return "get-" + std::to_string(i % kObjects); }
std::string objectContent(int i) {
  return patterned(kObjectSize, static_cast<unsigned>(i % kObjects));
}

// Eight application threads that live across rounds, so what they keep
// alive (their connections) is the same after each round.
class Getters {
 public:
  // Started in the constructor body, when the mutex, condition variable and counters that loop()
  // uses already exist.
  Getters() {
    for (int t = 0; t < kThreads; ++t) threads_.emplace_back([this, t] { loop(t); });
  }
  ~Getters() {
    {
      // The flag changes under the mutex, so a thread that has just tested its wait condition
      // cannot miss the notification and leave join() hanging.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Runs one round of `total` GETs spread over the threads; the number that
  // failed or returned other bytes.
  int round(int total) {
    std::unique_lock lock(mutex_);
    // Integer division: 10000 over 8 threads is 1250 each. A total that is not a multiple of
    // kThreads would run fewer GETs than asked.
    perThread_ = total / kThreads;
    failures_ = 0;
    finished_ = 0;
    // The new number is what releases the workers. The share and the counters are set before it
    // under the same lock, so no worker starts on stale values.
    ++round_;
    changed_.notify_all();
    // Waiting releases the mutex, which the workers need to read their share and to report. Start
    // and finish use one condition variable, hence notify_all on both sides. After a timeout the
    // result covers just the threads that had finished.
    EXPECT_TRUE(changed_.wait_for(lock, kRoundLimit, [&] { return finished_ == kThreads; }))
        << "blocking GETs did not finish";
    return failures_;
  }

 private:
  void loop(int t) {
    // Equals the initial round_, so a new thread sleeps until the first call of round().
    int seen = 0;
    for (;;) {
      int count = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || round_ != seen; });
        if (stopping_) return;
        seen = round_;
        count = perThread_;
      }
      int failed = 0;
      for (int i = 0; i < count; ++i) {
        // Gives each thread its own index range: thread 3 with a count of 1250 starts at 3750. As
        // 1250 is a multiple of 50, the threads all begin at object 0 and tend to ask for the same
        // objects at once.
        const int n = t * count + i;
        auto data = VOKData::initWithBucket(bucket_, objectKey(n));
        VOKErrorPtr error;
        const auto body = data->get(error);
        if (error || !body || body->str() != objectContent(n)) ++failed;
      }
      // Failures are tallied locally and added once per round, so the GETs themselves run without
      // the lock.
      std::lock_guard lock(mutex_);
      failures_ += failed;
      ++finished_;
      changed_.notify_all();
    }
  }

  std::shared_ptr<VOKBucket> bucket_ = openBucket(kBucket);
  std::mutex mutex_;
  std::condition_variable changed_;
  int round_ = 0;
  int perThread_ = 0;
  int failures_ = 0;
  int finished_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct QueuedRound {
  int notOnce = 0;  // operations that reported other than once
  int failed = 0;
  std::string firstFailure;
  int maxInFlight = 0;
};

// `count` queued operations of eight kinds on the shared client's queue.
QueuedRound queuedRound(int count, const TempDir& dir) {
  emulator().clearJournal();
  auto bucket = openBucket(kBucket);
  const std::string source = dir.write("source.bin", objectContent(0));
  auto total = std::make_shared<Signal>();
  // Sized once and not resized afterwards, because the loop takes references to the elements for
  // the callbacks.
  std::vector<Outcome> outcomes(static_cast<std::size_t>(count));
  // Wraps a callback of any signature. The outcome is recorded before the signal is raised, so a
  // waiter that sees the full count also finds the results in place.
  auto counted = [total](auto callback) {
    return [callback, total](auto... args) {
      callback(args...);
      total->set();
    };
  };
  for (int i = 0; i < count; ++i) {
    Outcome& o = outcomes[static_cast<std::size_t>(i)];
    // Uploads, copies and deletes work on this key, which leaves the "get-" objects intact for the
    // reads.
    const std::string own = "load-" + std::to_string(i);
    switch (i % 8) {
      case 0:
        VOKData::initWithBucket(bucket, objectKey(i))
            ->getWithDataCallback(counted(o.data()), o.progress());
        break;
      case 1: {
        auto d = VOKData::initWithBucket(bucket, objectKey(i));
        d->setRangeFrom(10, 99);
        d->getWithDataCallback(counted(o.data()), o.progress());
        break;
      }
      case 2: {
        auto d = VOKData::initWithBucket(bucket, own);
        d->setData(VOKBuffer::make(objectContent(i)), "application/octet-stream");
        d->uploadWithUploadCallback(counted(o.done()), o.progress());
        break;
      }
      case 3:
        VOKData::initWithBucket(bucket, own)
            ->copyFromWithBucket(kBucket, objectKey(i), counted(o.done()));
        break;
      case 4:
        // Stored directly in the emulator so that the queued delete has an object to remove.
        emulator().putObject(kBucket, own, "gone soon");
        VOKData::initWithBucket(bucket, own)->deleteWithDeleteCallback(counted(o.done()));
        break;
      case 5:
        VOKMeta::initWithBucket(bucket, objectKey(i))->getWithMetaCallback(counted(o.meta()));
        break;
      case 6:
        VOKFile::initWithBucket(bucket, objectKey(i))
            ->downloadTo((dir.path() / own).string(), counted(o.done()), o.progress());
        break;
      case 7: {
        auto f = VOKFile::initWithBucket(bucket, own);
        f->setPath(source, "application/octet-stream");
        f->uploadWithUploadCallback(counted(o.done()), o.progress());
        break;
      }
    }
  }
  QueuedRound r;
  // The total alone proves little: one operation reporting twice could stand in for one that is
  // silent. That is why the queue is drained next and each outcome is then checked by itself.
  EXPECT_TRUE(total->waitFor(count, kRoundLimit)) << total->count() << " of " << count;
  EXPECT_TRUE(drained(VOKClient::sharedInstanceManage()->queue()));
  for (const auto& o : outcomes) {
    const auto s = o.state();
    if (s.outcomes != 1) ++r.notOnce;
    if (!s.ok) {
      if (r.failed++ == 0) r.firstFailure = describe(s.error);
    }
    expectSaneProgress(s);
  }
  r.maxInFlight = emulator().maxInFlight();
  // Index 6, 14, 22 and so on are the downloads of case 6. Their files are removed so that a
  // second round in the same directory starts without them.
  for (int i = 6; i < count; i += 8) {
    std::filesystem::remove(dir.path() / ("load-" + std::to_string(i)));
  }
  return r;
}

// Inodes of the sockets not to count: those bound to the emulator's port
// (its listener and its end of each connection, which it closes on its own
// schedule) and connections the peer has closed (CLOSE_WAIT), which
// libcurl drops lazily the next time it looks at its cache.
std::set<std::string> settlingSockets() {
  std::set<std::string> inodes;
  char port[8];
  // The kernel's socket tables print ports as four uppercase hex digits, so port 8080 becomes
  // ":1F90".
  std::snprintf(port, sizeof port, ":%04X", static_cast<unsigned>(emulator().port()));
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // Comparing the suffix works for IPv4 and IPv6 addresses alike, and the size test keeps the
      // subtraction from wrapping. The client's end has this port in its remote column, so it
      // still counts unless in CLOSE_WAIT.
      const bool server = local.size() > 5 && local.compare(local.size() - 5, 5, port) == 0;
      if (server || state == "08") inodes.insert(inode);
    }
  }
  return inodes;
}

// The descriptors this process holds, but for those sockets: what each
// points to, by number.
std::map<std::string, std::string> openDescriptors() {
  const auto settling = settlingSockets();
  std::map<std::string, std::string> open;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, a descriptor that closes during the scan yields an empty link instead of
    // an exception.
    std::error_code ec;
    const std::string link = std::filesystem::read_symlink(e.path(), ec).string();
    // For "socket:[12345]", 14 characters long, substr(8, 5) cuts out the inode 12345.
    if (link.rfind("socket:[", 0) == 0 && settling.count(link.substr(8, link.size() - 9))) {
      continue;
    }
    open[e.path().filename().string()] = link;
  }
  return open;
}

// A descriptor number that now points elsewhere shows up twice, as "-7=old" and "+7=new".
std::string differences(const std::map<std::string, std::string>& a,
                        const std::map<std::string, std::string>& b) {
  std::string text;
  for (const auto& [fd, link] : a) {
    if (!b.count(fd) || b.at(fd) != link) text += " -" + fd + "=" + link;
  }
  for (const auto& [fd, link] : b) {
    if (!a.count(fd) || a.at(fd) != link) text += " +" + fd + "=" + link;
  }
  return text;
}

// The first two fields of statm are total and resident size in pages, hence the multiplication:
// 2560 pages of 4096 bytes are 10 MiB.
long residentBytes() {
  long size = 0, resident = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

class Load : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (int i = 0; i < kObjects; ++i)
      emulator().putObject(kBucket, objectKey(i), objectContent(i));
    getters_ = new Getters();
  }
  static void TearDownTestSuite() {
    delete getters_;
    getters_ = nullptr;
  }
  // The objects are stored once for the whole suite, so the preparation for a single test must
  // leave them in place.
  void SetUp() override { emulator().clearFaults(); }

  void expectQueuedRound(const QueuedRound& r, int count) {
    EXPECT_EQ(r.notOnce, 0) << "of " << count << " queued operations";
    EXPECT_EQ(r.failed, 0) << r.firstFailure;
    EXPECT_LE(r.maxInFlight, 5);
    // A peak of zero would satisfy the upper bound without showing that any request was observed.
    EXPECT_GE(r.maxInFlight, 1);
  }

  static Getters* getters_;
  TempDir dir_;
};

Getters* Load::getters_ = nullptr;

TEST_F(Load, QueuedOperationsOfEveryKindReportOnceWithAtMostFiveInFlight) {
  expectQueuedRound(queuedRound(kQueued, dir_), kQueued);
  RecordProperty("operations", kQueued);
}

TEST_F(Load, BlockingGetsFromEightThreadsAllSucceed) {
  EXPECT_EQ(getters_->round(kBlocking), 0) << "of " << kBlocking << " GETs failed";
  RecordProperty("operations", kBlocking);
}

TEST_F(Load, SecondRoundKeepsMemoryAndDescriptors) {
  std::vector<std::map<std::string, std::string>> fds;
  std::vector<long> rss;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    expectQueuedRound(queuedRound(kQueued, dir_), kQueued);
    EXPECT_EQ(getters_->round(kBlocking), 0);
    fds.push_back(openDescriptors());
    rss.push_back(residentBytes());
  }
  // Only the number of descriptors has to match, as the same number may be reused for another
  // target. The list of differences just explains a failure.
  EXPECT_EQ(fds[1].size(), fds[0].size())
      << "open descriptors after each round:" << differences(fds[0], fds[1]);
  RecordProperty("descriptors",
                 std::to_string(fds[0].size()) + " " + std::to_string(fds[1].size()));
  RecordProperty("resident", std::to_string(rss[0]) + " " + std::to_string(rss[1]));
  std::printf("descriptors %zu then %zu, resident %.1f MiB then %.1f MiB\n", fds[0].size(),
              fds[1].size(), rss[0] / 1048576.0, rss[1] / 1048576.0);
  // Placed after the descriptor check and the recorded figures, so that sanitized builds skip just
  // the memory comparison.
  if (kSanitized) GTEST_SKIP() << "sanitizers keep freed memory in quarantine";
  // The limit is 10485760 bytes in either direction, so a large drop fails as well as growth.
  EXPECT_LE(std::labs(rss[1] - rss[0]), 10l << 20) << "resident bytes after each round";
}

}  // namespace
