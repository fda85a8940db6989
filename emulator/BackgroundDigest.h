#pragma once

#include <cstddef>
#include <thread>

#include "vok/VOKThreadSafety.h"

namespace vok::emulator {

// Hashes a buffer on another thread while it is being filled, so receiving a
// large body and digesting it overlap. The buffer must not move while this
// runs. Hash is Md5 or Sha256 (update, finish, Digest).
template <typename Hash>
class BackgroundDigest {
 public:
  explicit BackgroundDigest(const char* base) : base_(base), worker_([this] { run(); }) {}
  ~BackgroundDigest() {
    if (worker_.joinable()) finish();
  }
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // Bytes from base that are now final.
  void advance(std::size_t filled) VOK_EXCLUDES(mutex_) {
    vok::MutexLock lock(mutex_);
    filled_ = filled;
    // Wake the hasher in steps, not for every piece received.
    if (filled_ - signalled_ >= kStep) {
      signalled_ = filled_;
      more_.notifyOne();
    }
  }

  // Waits for the hash of everything advanced.
  typename Hash::Digest finish() VOK_EXCLUDES(mutex_) {
    {
      vok::MutexLock lock(mutex_);
      done_ = true;
    }
    more_.notifyOne();
    worker_.join();
    return hash_.finish();
  }

 private:
  static constexpr std::size_t kStep = 1u << 20;

  void run() VOK_EXCLUDES(mutex_) {
    std::size_t hashed = 0;
    for (;;) {
      std::size_t upTo;
      bool last;
      {
        vok::MutexLock lock(mutex_);
        more_.wait(lock, [&]() VOK_REQUIRES(mutex_) { return done_ || filled_ - hashed >= kStep; });
        upTo = filled_;
        last = done_;
      }
      if (upTo > hashed) {
        hash_.update(base_ + hashed, upTo - hashed);
        hashed = upTo;
      }
      if (last) return;
    }
  }

  const char* base_;
  Hash hash_;
  vok::Mutex mutex_;
  vok::CondVar more_;
  std::size_t filled_ VOK_GUARDED_BY(mutex_) = 0;
  std::size_t signalled_ VOK_GUARDED_BY(mutex_) = 0;
  bool done_ VOK_GUARDED_BY(mutex_) = false;
  std::thread worker_;
};

}  // namespace vok::emulator
