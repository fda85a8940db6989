// What the fault, load and bad-input suites share: an outcome recorder that
// counts every callback, work run with a deadline, journal look-ups per key,
// buckets on the emulator and the progress store of the whole program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "EmulatorEnvironment.h"
#include "TempDir.h"
#include "TestSupport.h"
#include "vok/vok.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VOK_FAULTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VOK_FAULTS_SANITIZED 1
#endif
#endif
#ifndef VOK_FAULTS_SANITIZED
#define VOK_FAULTS_SANITIZED 0
#endif

namespace vok::faults {

using emulator::JournalEntry;
using test::kWait;
using test::Signal;

inline constexpr bool kSanitized = VOK_FAULTS_SANITIZED != 0;

// One store for the whole program, in a folder removed at its end.
inline const std::string& progressStorePath() {
  static TempDir* dir = new TempDir();
  static const std::string path = (dir->path() / "progress.sqlite3").string();
  return path;
}

inline std::string describe(const VOKErrorPtr& error) {
  return error ? error->description() : std::string("no error");
}

// The service answers every request of these without a signature.
inline std::shared_ptr<VOKBucket> openBucket(const std::string& name) {
  test::emulator().setBucketAccess(name, emulator::BucketAccess::PublicReadWrite);
  auto bucket = VOKBucket::initWithBucket(name);
  bucket->setVokHostId(test::emulatorHostId());
  bucket->setAcl(ACL_PUBLIC_READ_WRITE);
  return bucket;
}

inline TokenCallback signer() {
  return [](const std::string& method, const std::string& md5, const std::string& type,
            const std::string& date, const std::string& headers, const std::string& resource) {
    return std::string("VOK ") + test::kAccessKeyId + ":" +
           VOKTool::calBase64Sha1WithData(
               method + "\n" + md5 + "\n" + type + "\n" + date + "\n" + headers + resource,
               test::kSecretAccessKey);
  };
}

// Every request must carry a signature over exactly what was sent.
inline std::shared_ptr<VOKBucket> signedBucket(const std::string& name) {
  test::emulator().setBucketAccess(name, emulator::BucketAccess::Private);
  auto bucket = VOKBucket::initWithBucket(name);
  bucket->setVokHostId(test::emulatorHostId());
  bucket->setAcl(ACL_PRIVATE);
  bucket->setGenerateToken(signer());
  return bucket;
}

// A client of the test's own, whose short stall limit ends a dead transfer
// in seconds.
inline std::shared_ptr<VOKClient> shortStallClient() {
  auto client = VOKClient::init();
  client->setStallTimeout(2);
  return client;
}

// Runs `work` on a thread of its own; false when it has not returned within
// `limit`. Work that hangs is left running with what it captured, so a
// hang is reported instead of stopping the whole program.
inline bool returnsWithin(std::chrono::milliseconds limit, std::function<void()> work) {
  auto done = std::make_shared<Signal>();
  std::thread thread([work = std::move(work), done]() mutable {
    work();
    work = nullptr;
    done->set();
  });
  if (done->waitFor(1, limit)) {
    thread.join();
    return true;
  }
  thread.detach();
  return false;
}

// Every call the queue took has returned, so no callback can still come.
inline bool drained(const std::shared_ptr<VOKOperationQueue>& queue) {
  return returnsWithin(kWait, [queue] { queue->waitUntilAllOperationsAreFinished(); });
}

// Everything an operation reported, whichever callback types it has. The
// callbacks share its state, so a test that stops early leaves them safe.
class Outcome {
 public:
  struct State {
    int outcomes = 0;
    bool ok = false;
    VOKErrorPtr error;
    VOKBufferPtr body;
    std::optional<VOKStringMap> headers;
    std::vector<float> progress;
    bool progressAfterOutcome = false;
  };

  CompletionCallback done() {
    return [s = shared_](bool ok, VOKErrorPtr error) { s->record(ok, std::move(error)); };
  }
  DataCallback data() {
    return [s = shared_](VOKBufferPtr body, VOKErrorPtr error) {
      const bool ok = body != nullptr;
      s->record(ok, std::move(error), [&](State& st) { st.body = std::move(body); });
    };
  }
  MetaCallback meta() {
    return [s = shared_](std::optional<VOKStringMap> headers, VOKErrorPtr error) {
      const bool ok = headers.has_value();
      s->record(ok, std::move(error), [&](State& st) { st.headers = std::move(headers); });
    };
  }
  ProgressCallback progress() {
    return [s = shared_](float fraction) {
      std::lock_guard lock(s->mutex);
      s->state.progress.push_back(fraction);
      if (s->state.outcomes > 0) s->state.progressAfterOutcome = true;
    };
  }
  // The return of a blocking operation: its error slot is its outcome.
  void returned(VOKErrorPtr error, VOKBufferPtr body = nullptr) {
    const bool ok = error == nullptr;
    shared_->record(ok, std::move(error), [&](State& st) { st.body = std::move(body); });
  }

  bool wait(std::chrono::milliseconds limit = kWait) { return shared_->signal.waitFor(1, limit); }
  State state() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
  }

 private:
  struct Shared {
    std::mutex mutex;
    Signal signal;
    State state;

    void record(bool ok, VOKErrorPtr error, const std::function<void(State&)>& more = {}) {
      {
        std::lock_guard lock(mutex);
        ++state.outcomes;
        state.ok = ok;
        state.error = std::move(error);
        if (more) more(state);
      }
      signal.set();
    }
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Progress is a fraction that only grows, within [0, 1], and comes before
// the outcome.
inline void expectSaneProgress(const Outcome::State& s) {
  float last = 0;
  for (float f : s.progress) {
    EXPECT_GE(f, last) << "progress went down";
    EXPECT_LE(f, 1.0f) << "progress above 1";
    EXPECT_GE(f, 0.0f);
    last = f;
  }
  EXPECT_FALSE(s.progressAfterOutcome) << "progress after the outcome";
}

// Journal entries of one key: its own target or the target with a query.
inline bool isOfKey(const JournalEntry& e, const std::string& key) {
  const std::string path = "/" + key;
  return e.target == path || e.target.rfind(path + "?", 0) == 0;
}

inline std::vector<JournalEntry> entriesWhere(const std::function<bool(const JournalEntry&)>& f) {
  std::vector<JournalEntry> found;
  for (auto& e : test::emulator().journal()) {
    if (f(e)) found.push_back(std::move(e));
  }
  return found;
}

// Waits until at least `n` entries satisfy `f` (the emulator journals a
// request once its reply is out, which can be after the client has it).
inline std::vector<JournalEntry> waitForEntries(std::size_t n,
                                                const std::function<bool(const JournalEntry&)>& f,
                                                std::chrono::milliseconds limit = kWait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto found = entriesWhere(f);
    if (found.size() >= n || std::chrono::steady_clock::now() > until) return found;
    test::emulator().waitForJournal(test::emulator().journal().size() + 1,
                                    std::chrono::milliseconds(100));
  }
}

// Names in a folder, to see that a failed write left nothing behind.
inline std::vector<std::string> filesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes that differ from block to block, so a part at the wrong offset shows.
inline std::string patterned(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// A bucket name no earlier request used: a host with no kept-alive
// connection, so libcurl's own silent resend on a dead reused connection
// cannot blur a send count.
inline std::string freshName(const std::string& stem) {
  static std::atomic<int> next{0};
  return stem + "-" + std::to_string(++next);
}

}  // namespace vok::faults
