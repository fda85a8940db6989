// The cancel of one upload run: a flag the part loop looks at before each
// part and, with parts on the wire at once, each part's send at its next
// piece.
//
// Threads: cancel() and cancelled() from any thread.
#pragma once

#include <atomic>

namespace vok::files {

class UploadCancel {
 public:
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace vok::files
