// What the object tests share: a fixture that starts from a clean emulator
// and leaves no queued call behind, journal look-ups, and recorders for the
// outcome callbacks of queued operations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "vok/VOKClient.h"
#include "vok/VOKOperationQueue.h"
#include "vok/VOKTypes.h"

namespace vok::test {

using emulator::JournalEntry;

inline std::string describe(const VOKErrorPtr& error) {
  return error ? error->description() : std::string("no error");
}

// Waits, with a deadline, until every call on the shared client's queue has
// returned, so that no test sees another's requests or callbacks.
inline bool drainQueue() {
  auto done = std::make_shared<Signal>();
  std::thread([done] {
    VOKClient::sharedInstanceManage()->queue()->waitUntilAllOperationsAreFinished();
    done->set();
  }).detach();
  return done->waitFor(1);
}

// The requests on `bucket` (for `target` unless it is empty), in arrival
// order. Filtering keeps a test clear of another's requests that the
// emulator records late: it records a request only after its reply went out.
inline std::vector<JournalEntry> entriesFor(const std::string& bucket,
                                            const std::string& target = {}) {
  const std::string host = bucket + "." + emulatorHostId();
  std::vector<JournalEntry> found;
  for (auto& entry : emulator().journal()) {
    if (entry.header("Host") == host && (target.empty() || entry.target == target)) {
      found.push_back(std::move(entry));
    }
  }
  return found;
}

// Waits until the emulator has recorded `n` such requests.
inline std::vector<JournalEntry> waitForEntries(const std::string& bucket,
                                                const std::string& target = {}, std::size_t n = 1) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    auto found = entriesFor(bucket, target);
    if (found.size() >= n) return found;
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "fewer than " << n << " requests for " << bucket << target;
      return found;
    }
    emulator().waitForJournal(emulator().journal().size() + 1, std::chrono::milliseconds(200));
  }
}

// The outcome of one queued operation, whichever callback type it has. The
// callbacks share its state, so a test that stops early leaves them safe.
class Outcome {
 public:
  CompletionCallback completion() {
    return [s = state_](bool ok, VOKErrorPtr error) {
      s->record([&](State& f) {
        f.ok = ok;
        f.error = std::move(error);
      });
    };
  }
  DataCallback data() {
    return [s = state_](VOKBufferPtr data, VOKErrorPtr error) {
      s->record([&](State& f) {
        f.ok = data != nullptr;
        f.body = std::move(data);
        f.error = std::move(error);
      });
    };
  }
  MetaCallback meta() {
    return [s = state_](std::optional<VOKStringMap> headers, VOKErrorPtr error) {
      s->record([&](State& f) {
        f.ok = headers.has_value();
        f.headers = std::move(headers);
        f.error = std::move(error);
      });
    };
  }
  ProgressCallback progress() {
    return [s = state_](float p) {
      std::lock_guard lock(s->mutex);
      s->progress.push_back(p);
    };
  }

  bool wait() { return state_->signal.waitFor(1); }
  int calls() { return state_->signal.count(); }

  bool ok() { return read(&State::ok); }
  VOKErrorPtr error() { return read(&State::error); }
  VOKBufferPtr body() { return read(&State::body); }
  std::optional<VOKStringMap> headers() { return read(&State::headers); }
  std::thread::id thread() { return read(&State::thread); }
  std::vector<float> progressSeen() { return read(&State::progress); }

 private:
  struct State {
    Signal signal;
    std::mutex mutex;
    bool ok = false;
    VOKBufferPtr body;
    VOKErrorPtr error;
    std::optional<VOKStringMap> headers;
    std::thread::id thread;
    std::vector<float> progress;

    template <class Change>
    void record(Change change) {
      {
        std::lock_guard lock(mutex);
        change(*this);
        thread = std::this_thread::get_id();
      }
      signal.set();
    }
  };
  template <class T>
  T read(T State::*field) {
    std::lock_guard lock(state_->mutex);
    return (*state_).*field;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ObjectTest : public ::testing::Test {
 protected:
  void SetUp() override { resetEmulator(); }
  void TearDown() override { EXPECT_TRUE(drainQueue()) << "a queued call never returned"; }
};

}  // namespace vok::test
