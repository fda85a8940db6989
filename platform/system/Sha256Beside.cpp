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
  settle();
  {
    vok::MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notifyAll();
  if (helper_.joinable()) helper_.join();
}

void Sha256Beside::settle() {
  const void* bytes = nullptr;
  std::size_t length = 0;
  {
    vok::MutexLock lock(mutex_);
    if (pending_) {
      // Not started: digest_ is not the helper's, and it will not take it.
      pending_ = false;
      bytes = bytes_;
      length = length_;
    } else {
      changed_.wait(lock, [&]() VOK_REQUIRES(mutex_) { return !running_; });
    }
  }
  if (bytes != nullptr) digest_->update(bytes, length);
}

void Sha256Beside::add(const void* bytes, std::size_t length) {
  if (!helper_.joinable()) {
    digest_->update(bytes, length);
    return;
  }
  settle();
  {
    vok::MutexLock lock(mutex_);
    bytes_ = bytes;
    length_ = length;
    pending_ = true;
  }
  changed_.notifyAll();
}

std::string Sha256Beside::finishHex() {
  settle();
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
      changed_.wait(lock, [&]() VOK_REQUIRES(mutex_) { return stopping_ || pending_; });
      if (!pending_) return;
      pending_ = false;
      running_ = true;
      bytes = bytes_;
      length = length_;
    }
    // digest_ is the helper's while running_ is set: the owner waits for it.
    digest_->update(bytes, length);
    {
      vok::MutexLock lock(mutex_);
      running_ = false;
    }
    changed_.notifyAll();
  }
}

}  // namespace vok::platform
