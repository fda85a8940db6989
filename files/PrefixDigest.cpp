#include "files/PrefixDigest.h"

#include <algorithm>
#include <vector>

#include "core/RequestTarget.h"
#include "platform/system/Crypto.h"
#include "vok/VOKConstants.h"

namespace vok::files {

namespace {

// Read back in pieces that stay in the CPU's caches.
constexpr std::size_t kPiece = std::size_t{1} << 20;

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
  finishing_ = true;
  changed_.notifyAll();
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
      const auto readable = [&]() VOK_REQUIRES(mutex_) {
        return !spans_.empty() && spans_.begin()->first <= at;
      };
      changed_.wait(lock, [&]() VOK_REQUIRES(mutex_) {
        return stopping_ || finishing_ || at == length_ || readable();
      });
      if (at == length_ || stopping_ || (finishing_ && !readable())) {
        if (at == length_) {
          const auto digest = md5.finish();
          hex_ = vok::platform::hex(digest.data(), digest.size());
        } else if (!stopping_) {
          // Said to be whole while a byte was never reported written: a
          // fault of the caller, told rather than waited on for ever.
          error_ = vok::core::makeClientError(
              VOK_CLIENT_ERROR_BAD_REPLY,
              "the downloaded file has bytes never written, from offset " + std::to_string(at));
        }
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
