#include "emulator/BackgroundMd5.h"

namespace vok::emulator {
namespace {
constexpr std::size_t kStep = 1u << 20;
}

BackgroundMd5::BackgroundMd5(const char* base) : base_(base), worker_([this] { run(); }) {}

BackgroundMd5::~BackgroundMd5() {
  if (worker_.joinable()) finish();
}

void BackgroundMd5::advance(std::size_t filled) {
  vok::MutexLock lock(mutex_);
  filled_ = filled;
  // Wake the hasher in steps, not for every piece received.
  if (filled_ - signalled_ >= kStep) {
    signalled_ = filled_;
    more_.notifyOne();
  }
}

void BackgroundMd5::run() {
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
      md5_.update(base_ + hashed, upTo - hashed);
      hashed = upTo;
    }
    if (last) return;
  }
}

Md5::Digest BackgroundMd5::finish() {
  {
    vok::MutexLock lock(mutex_);
    done_ = true;
  }
  more_.notifyOne();
  worker_.join();
  return md5_.finish();
}

}  // namespace vok::emulator
