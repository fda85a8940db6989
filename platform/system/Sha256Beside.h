// The SHA-256 of a run of blocks, taken on a thread of its own while the
// caller digests the same blocks with MD5 on its thread: a V4 payload hash
// then costs no more time than the Content-Md5 it rides along with, and the
// bytes are read once for both.
//
// Threads. add() and finishHex() belong to one thread (the owner's); the
// helper thread only digests. A block the helper has not started by the
// time the owner needs it done is digested by the owner itself, so a busy
// machine's late wake-up of the helper never costs more than doing both
// digests in turn. Should no thread be available, add() digests on the
// caller's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "platform/system/Crypto.h"
#include "vok/VOKThreadSafety.h"

namespace vok::platform {

class Sha256Beside {
 public:
  Sha256Beside();
  ~Sha256Beside();
  Sha256Beside(const Sha256Beside&) = delete;
  Sha256Beside& operator=(const Sha256Beside&) = delete;

  // Digests `length` bytes at `bytes` next. They must stay as they are until
  // the next add() or finishHex() returns: add() first waits for the block
  // before, so one buffer may be filled while another is digested.
  void add(const void* bytes, std::size_t length) VOK_EXCLUDES(mutex_);
  // The digest of everything added since the start or the last finishHex(),
  // in lower-case hex, once the helper is done; then starts over.
  std::string finishHex() VOK_EXCLUDES(mutex_);

  // The lower-case hex SHA-256 of `length` bytes at once, on this thread.
  static std::string of(const void* bytes, std::size_t length);

 private:
  void work() VOK_EXCLUDES(mutex_);
  // Returns once the block added last is digested: by the helper, or here
  // when the helper has not taken it yet.
  void settle() VOK_EXCLUDES(mutex_);

  std::unique_ptr<Sha256> digest_;
  vok::Mutex mutex_;
  vok::CondVar changed_;
  const void* bytes_ VOK_GUARDED_BY(mutex_) = nullptr;
  std::size_t length_ VOK_GUARDED_BY(mutex_) = 0;
  bool pending_ VOK_GUARDED_BY(mutex_) = false;  // added, not taken by the helper
  bool running_ VOK_GUARDED_BY(mutex_) = false;  // the helper digests it
  bool stopping_ VOK_GUARDED_BY(mutex_) = false;
  std::thread helper_;
};

}  // namespace vok::platform
