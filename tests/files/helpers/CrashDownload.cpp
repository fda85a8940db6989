// Downloads one object with the resumable download and tells its parent,
// through a pipe, once half of it is in; the parent then kills it.
//   vok_crash_download HOST BUCKET KEY TARGET STORE RANGES FD
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "vok/vok.h"

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: vok_crash_download HOST BUCKET KEY TARGET STORE RANGES FD\n";
    return 2;
  }
  const int fd = std::atoi(argv[7]);
  VOKMultipart::setProgressStorePath(argv[5]);
  auto bucket = VOKBucket::initWithBucket(argv[2]);
  bucket->setVokHostId(argv[1]);
  bucket->setAcl(ACL_PUBLIC_READ_WRITE);
  auto file = VOKFile::initWithBucket(bucket, argv[3]);
  file->setRangesInFlight(std::atoi(argv[6]));

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool ok = false;
  std::atomic<bool> told{false};
  file->resumableDownloadTo(
      argv[4],
      [&](bool success, VOKErrorPtr) {
        std::lock_guard lock(mutex);
        done = true;
        ok = success;
        finished.notify_all();
      },
      [&](float fraction) {
        if (fraction >= 0.5f && !told.exchange(true)) {
          const char byte = 'p';
          if (write(fd, &byte, 1) != 1) std::_Exit(3);
        }
      });
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done; });
  return ok ? 0 : 1;
}
