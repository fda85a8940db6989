#include "files/PrefixDigest.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/system/Crypto.h"

namespace vok::files {

namespace {

// Read back in pieces that stay in the CPU's caches.
constexpr std::size_t kPiece = std::size_t{1} << 20;

std::string hexOf(const vok::platform::Md5Digest& digest) {
  std::string text;
  text.reserve(digest.size() * 2);
  char pair[3];
  for (const std::uint8_t byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

}  // namespace

PrefixDigest::PrefixDigest(const vok::platform::DownloadFile& file, std::uint64_t length)
    : file_(file), length_(length), thread_([this] { run(); }) {}

PrefixDigest::~PrefixDigest() {
  {
    vok::MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notifyAll();
  thread_.join();
}

void PrefixDigest::written(std::uint64_t begin, std::uint64_t end) {
  if (end <= begin) return;
  {
    vok::MutexLock lock(mutex_);
    if (end <= digested_) return;
    begin = std::max(begin, digested_);
    // Merge with the spans it touches.
    auto it = spans_.upper_bound(begin);
    if (it != spans_.begin()) {
      auto before = std::prev(it);
      if (before->second >= begin) {
        begin = before->first;
        end = std::max(end, before->second);
        it = spans_.erase(before);
      }
    }
    while (it != spans_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = spans_.erase(it);
    }
    spans_[begin] = end;
    if (begin > digested_) return;  // a gap before it: nothing to read yet
  }
  changed_.notifyAll();
}

std::optional<std::string> PrefixDigest::finish(VOKErrorPtr& error) {
  vok::MutexLock lock(mutex_);
  changed_.wait(lock, [this]() VOK_REQUIRES(mutex_) { return done_; });
  if (error_) {
    error = error_;
    return std::nullopt;
  }
  error.reset();
  return hex_;
}

void PrefixDigest::run() {
  vok::platform::Md5 md5;
  std::vector<std::uint8_t> piece(
      std::min<std::uint64_t>(kPiece, std::max<std::uint64_t>(length_, 1)));
  std::uint64_t at = 0;
  for (;;) {
    std::uint64_t until = 0;
    {
      vok::MutexLock lock(mutex_);
      changed_.wait(lock, [&]() VOK_REQUIRES(mutex_) {
        return stopping_ || at == length_ || (!spans_.empty() && spans_.begin()->first <= at);
      });
      if (at == length_ || stopping_) {
        if (at == length_) hex_ = hexOf(md5.finish());
        done_ = true;
        break;
      }
      until = spans_.begin()->second;
      spans_.erase(spans_.begin());
    }
    until = std::min(until, length_);
    VOKErrorPtr error;
    while (at < until) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), until - at));
      if (!file_.readAt(at, piece.data(), size, error)) break;
      md5.update(piece.data(), size);
      at += size;
      vok::MutexLock lock(mutex_);
      digested_ = at;
      if (stopping_) break;
    }
    if (error) {
      vok::MutexLock lock(mutex_);
      error_ = error;
      done_ = true;
      break;
    }
  }
  changed_.notifyAll();
}

}  // namespace vok::files
