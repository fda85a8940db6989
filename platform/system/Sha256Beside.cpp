#include "platform/system/Sha256Beside.h"

#include <system_error>

namespace vok::platform {

Sha256Beside::Sha256Beside() : digest_(std::make_unique<Sha256>()) {
  try {
    helper_ = std::thread([this] { work(); });
  } catch (const std::system_error&) {
    // add() digests on the caller's thread.
  }
}

Sha256Beside::~Sha256Beside() {
  {
    vok::MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notifyAll();
  if (helper_.joinable()) helper_.join();
}

void Sha256Beside::waitIdle() {
  vok::MutexLock lock(mutex_);
  changed_.wait(lock, [&]() VOK_REQUIRES(mutex_) { return !busy_; });
}

void Sha256Beside::add(const void* bytes, std::size_t length) {
  if (!helper_.joinable()) {
    digest_->update(bytes, length);
    return;
  }
  {
    vok::MutexLock lock(mutex_);
    changed_.wait(lock, [&]() VOK_REQUIRES(mutex_) { return !busy_; });
    bytes_ = bytes;
    length_ = length;
    busy_ = true;
  }
  changed_.notifyAll();
}

std::string Sha256Beside::finishHex() {
  if (helper_.joinable()) waitIdle();
  const Sha256Digest digest = digest_->finish();
  digest_ = std::make_unique<Sha256>();
  return hex(digest.data(), digest.size());
}

std::string Sha256Beside::of(const void* bytes, std::size_t length) {
  const Sha256Digest digest = sha256(bytes, length);
  return hex(digest.data(), digest.size());
}

void Sha256Beside::work() {
  for (;;) {
    const void* bytes = nullptr;
    std::size_t length = 0;
    {
      vok::MutexLock lock(mutex_);
      changed_.wait(lock, [&]() VOK_REQUIRES(mutex_) { return stopping_ || busy_; });
      if (!busy_) return;
      bytes = bytes_;
      length = length_;
    }
    // digest_ is the helper's while busy_ is set: the owner waits for it.
    digest_->update(bytes, length);
    {
      vok::MutexLock lock(mutex_);
      busy_ = false;
    }
    changed_.notifyAll();
  }
}

}  // namespace vok::platform
