// Uploads one file with the resumable upload and tells its parent, through a
// pipe, when the progress of part NOTIFY_AT arrives; the parent then kills it.
//   vok_crash_upload HOST BUCKET KEY FILE STORE NOTIFY_AT FD
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "vok/vok.h"

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: vok_crash_upload HOST BUCKET KEY FILE STORE NOTIFY_AT FD\n";
    return 2;
  }
  const int notifyAt = std::atoi(argv[6]);
  const int fd = std::atoi(argv[7]);
  VOKMultipart::setProgressStorePath(argv[5]);
  auto bucket = VOKBucket::initWithBucket(argv[2]);
  bucket->setVokHostId(argv[1]);
  bucket->setAcl(ACL_PUBLIC_READ_WRITE);
  auto file = VOKFile::initWithBucket(bucket, argv[3]);
  file->setPath(argv[4], "application/octet-stream");

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool ok = false;
  int progressCalls = 0;
  file->resumableUploadWithCallback(
      [&](bool success, VOKErrorPtr) {
        std::lock_guard lock(mutex);
        done = true;
        ok = success;
        finished.notify_all();
      },
      [&](float) {
        if (++progressCalls == notifyAt) {
          const char byte = 'p';
          if (write(fd, &byte, 1) != 1) std::_Exit(3);
        }
      });
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done; });
  return ok ? 0 : 1;
}
