// What the library takes from the outside world, in one place that a test or
// a benchmark replaces: the system calls behind downloaded files
// (FileCalls), the progress store of the resumable transfers, and the clock
// that dates and signs requests. Each client has one (VOKClient::setEnv;
// Env::standard() by default) and every transfer of its handles uses it.
//
// EnvWrapper forwards every call to another Env, so a test overrides only the
// one it breaks (a failed flush, the Nth store write refused, a fixed time).
//
// Threads: every call may come from any thread, several at once.
#pragma once

#include <chrono>
#include <memory>

#include "platform/files/FileCalls.h"
#include "platform/store/KeyValues.h"

namespace vok::platform {

class Env : public FileCalls {
 public:
  // The store of the resumable uploads' and downloads' progress; by default
  // StandardStore::get().
  virtual std::shared_ptr<KeyValues> store();
  // The time requests are dated and signed with.
  virtual std::chrono::system_clock::time_point now();

  // The system's calls, the standard store and the system clock.
  static const std::shared_ptr<Env>& standard();
};

// The time of `env`, the system's for nullptr.
inline std::chrono::system_clock::time_point timeOf(const std::shared_ptr<Env>& env) {
  return env ? env->now() : std::chrono::system_clock::now();
}

// Forwards everything to `target`; override what you want to change.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(std::shared_ptr<Env> target) : target_(std::move(target)) {}

  int openUnnamed(int folder) override { return target_->openUnnamed(folder); }
  int writeAt(int fd, const std::uint8_t* bytes, std::size_t length,
              std::uint64_t offset) override {
    return target_->writeAt(fd, bytes, length, offset);
  }
  int sync(int fd) override { return target_->sync(fd); }
  int syncData(int fd) override { return target_->syncData(fd); }
  int rename(int folder, const char* from, const char* to) override {
    return target_->rename(folder, from, to);
  }
  std::shared_ptr<KeyValues> store() override { return target_->store(); }
  std::chrono::system_clock::time_point now() override { return target_->now(); }

  const std::shared_ptr<Env>& target() const { return target_; }

 private:
  std::shared_ptr<Env> target_;
};

}  // namespace vok::platform
