// Helpers of the file and resumable-upload tests: files of known content, an
// upload run to its outcome, and the progress store they all share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EmulatorEnvironment.h"
#include "TempDir.h"
#include "TestSupport.h"
#include "platform/store/KeyValueStore.h"
#include "platform/store/StandardStore.h"
#include "platform/system/Env.h"
#include "vok/vok.h"

namespace vok::test {

// One store for the whole test program, in a folder removed at its end.
// The whole file at `path` ("" when it cannot be read).
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names in `dir`, sorted.
inline std::vector<std::string> entriesOf(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline const std::string& progressStorePath() {
  static TempDir* dir = new TempDir();
  static const std::string path = (dir->path() / "progress.sqlite3").string();
  return path;
}

// Points the library's store at progressStorePath() before any test runs.
class StoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { VOKMultipart::setProgressStorePath(progressStorePath()); }
};

inline std::shared_ptr<VOKBucket> fileBucket(const std::string& name) {
  auto bucket = VOKBucket::initWithBucket(name);
  bucket->setVokHostId(emulatorHostId());
  bucket->setAcl(ACL_PUBLIC_READ_WRITE);
  return bucket;
}

// Bytes that differ from block to block, so a part sent at the wrong offset
// shows in the object's digest.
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

// What a queued or resumable operation reported.
struct Outcome {
  std::mutex mutex;
  Signal finished;
  int outcomes = 0;
  bool success = false;
  VOKErrorPtr error;
  std::vector<float> progress;
  std::thread::id outcomeThread;

  CompletionCallback done() {
    return [this](bool ok, VOKErrorPtr e) {
      finished.set([&] {
        std::lock_guard lock(mutex);
        ++outcomes;
        success = ok;
        error = std::move(e);
        outcomeThread = std::this_thread::get_id();
      });
    };
  }
  ProgressCallback onProgress() {
    return [this](float f) {
      std::lock_guard lock(mutex);
      progress.push_back(f);
    };
  }
  bool wait() { return finished.waitFor(1); }
};

// Runs a resumable upload of `path` to `key` and waits for its outcome.
inline void resumable(const std::shared_ptr<VOKBucket>& bucket, const std::string& key,
                      const std::string& path, Outcome& outcome) {
  auto file = VOKFile::initWithBucket(bucket, key);
  file->setPath(path, "application/octet-stream");
  file->resumableUploadWithCallback(outcome.done(), outcome.onProgress());
  ASSERT_TRUE(outcome.wait());
}

// The part number of a part request's target, or 0.
inline int partNumberOf(const std::string& target) {
  const auto at = target.find("?partNumber=");
  return at == std::string::npos ? 0 : std::atoi(target.c_str() + at + 12);
}

inline std::string queryValue(const std::string& target, const std::string& name) {
  const auto at = target.find(name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 1;
  return target.substr(start, target.find('&', start) - start);
}

// The standard environment with another progress store: given to a client
// (VOKClient::setEnv), every transfer of its handles keeps its records there.
class StoreEnv : public vok::platform::EnvWrapper {
 public:
  explicit StoreEnv(std::shared_ptr<vok::platform::KeyValues> store)
      : EnvWrapper(vok::platform::Env::standard()), store_(std::move(store)) {}
  std::shared_ptr<vok::platform::KeyValues> store() override { return store_; }

 private:
  std::shared_ptr<vok::platform::KeyValues> store_;
};

}  // namespace vok::test
