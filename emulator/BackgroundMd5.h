#pragma once

#include <cstddef>
#include <thread>

#include "emulator/Md5.h"
#include "vok/VOKThreadSafety.h"

namespace vok::emulator {

// Hashes a buffer on another thread while it is being filled, so receiving a
// large body and digesting it overlap. The buffer must not move while this
// runs.
class BackgroundMd5 {
 public:
  explicit BackgroundMd5(const char* base);
  ~BackgroundMd5();
  BackgroundMd5(const BackgroundMd5&) = delete;
  BackgroundMd5& operator=(const BackgroundMd5&) = delete;

  void advance(std::size_t filled);  // bytes from base that are now final
  Md5::Digest finish();              // waits for the hash of everything advanced

 private:
  void run();

  const char* base_;
  Md5 md5_;
  vok::Mutex mutex_;
  vok::CondVar more_;
  std::size_t filled_ VOK_GUARDED_BY(mutex_) = 0;
  std::size_t signalled_ VOK_GUARDED_BY(mutex_) = 0;
  bool done_ VOK_GUARDED_BY(mutex_) = false;
  std::thread worker_;
};

}  // namespace vok::emulator
