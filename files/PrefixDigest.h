// The MD5 of a file that is filled out of order (ranges on several
// connections, kept ranges of an earlier run), taken on a thread of its own
// over the file's contiguous prefix as it grows: the bytes are read back
// from the file (the page cache, most often) once everything before them is
// there, so the digest overlaps the transfer instead of following it.
//
// Threads: written() from any thread; finish() and the destructor from the
// owner's. The file must outlive the object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/files/DownloadFile.h"
#include "vok/VOKThreadSafety.h"
#include "vok/VOKTypes.h"

namespace vok::files {

class PrefixDigest {
 public:
  PrefixDigest(const vok::platform::DownloadFile& file, std::uint64_t length);
  // Stops the thread where it stands.
  ~PrefixDigest();
  PrefixDigest(const PrefixDigest&) = delete;
  PrefixDigest& operator=(const PrefixDigest&) = delete;

  // Bytes [begin, end) are in the file (again, for bytes written anew).
  void written(std::uint64_t begin, std::uint64_t end) VOK_EXCLUDES(mutex_);
  // Once every byte was reported written: waits for the digest of all of
  // them, in lower-case hex; nullopt (and `error`) when the file could not
  // be read back, or a byte was never reported written.
  std::optional<std::string> finish(VOKErrorPtr& error) VOK_EXCLUDES(mutex_);

 private:
  void run() VOK_EXCLUDES(mutex_);

  const vok::platform::DownloadFile& file_;
  const std::uint64_t length_;
  vok::Mutex mutex_;
  vok::CondVar changed_;
  // Written spans not yet digested, by start; merged as they touch.
  std::map<std::uint64_t, std::uint64_t> spans_ VOK_GUARDED_BY(mutex_);
  std::uint64_t digested_ VOK_GUARDED_BY(mutex_) = 0;
  bool stopping_ VOK_GUARDED_BY(mutex_) = false;
  bool finishing_ VOK_GUARDED_BY(mutex_) = false;
  bool done_ VOK_GUARDED_BY(mutex_) = false;
  VOKErrorPtr error_ VOK_GUARDED_BY(mutex_);
  std::string hex_ VOK_GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace vok::files
