// The resumable upload of a large file: parts of 256 KiB, each one kept on
// record as the service accepts it, so that running the program again after
// it was stopped sends only the parts still missing.
//
//   resumable_upload FILE BUCKET/KEY [--stop-after-parts N]
//
// --stop-after-parts ends the process at once, as a crash or a kill would,
// once N parts are on record; run the same command again without it to
// finish the upload.
// The environment is that of the other examples; the record of unfinished
// uploads lives under $XDG_STATE_HOME (default ~/.local/state).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include <vok/VOKFile.h>

#include "Setup.h"

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--stop-after-parts")) {
    std::cerr << "usage: resumable_upload FILE BUCKET/KEY [--stop-after-parts N]\n";
    return 2;
  }
  if (!example::configureClient()) return 2;
  const std::string path = argv[1];
  const std::string target = argv[2];
  const auto slash = target.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == target.size()) {
    std::cerr << "BUCKET/KEY expected, not " << target << "\n";
    return 2;
  }
  const int stopAfter = argc == 5 ? std::atoi(argv[4]) : 0;

  auto bucket = VOKBucket::initWithBucket(target.substr(0, slash));
  auto file = VOKFile::initWithBucket(bucket, target.substr(slash + 1));
  file->setPath(path, "application/octet-stream");

  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool ok = false;
  VOKErrorPtr failure;
  int parts = 0;
  float first = -1;
  // Both callbacks run on the one worker thread of the upload.
  file->resumableUploadWithCallback(
      [&](bool success, VOKErrorPtr error) {
        std::lock_guard lock(mutex);
        done = true;
        ok = success;
        failure = std::move(error);
        changed.notify_all();
      },
      [&](float fraction) {
        if (first < 0) first = fraction;
        std::printf("\rsent %3d%%", static_cast<int>(fraction * 100));
        std::fflush(stdout);
        // A part's record is written just after its progress call, so at
        // call N + 1 the first N parts are on record (part N + 1 is
        // accepted, but will be sent again).
        if (stopAfter > 0 && ++parts == stopAfter + 1) {
          std::printf("\nstopping with %d parts on record, as if the program were killed\n",
                      stopAfter);
          std::fflush(stdout);
          std::_Exit(3);
        }
      });
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::minutes(5), [&] { return done; })) {
      std::cerr << "\nno outcome\n";
      return 1;
    }
  }
  std::printf("\n");
  if (!ok) {
    std::cerr << "upload: " << example::describe(failure) << "\n";
    return 1;
  }
  std::cout << "upload complete; this run began at " << static_cast<int>(first * 100)
            << "% after its first part\n";

  // Back into a file (written whole or not at all) and compared.
  const std::string copy = path + ".downloaded";
  VOKErrorPtr error;
  file->downloadTo(copy, error);
  const bool same = !error && VOKTool::fileMD5(copy) == VOKTool::fileMD5(path);
  std::remove(copy.c_str());
  std::cout << (same ? "the stored object has the file's MD5 " + VOKTool::fileMD5(path)
                     : "the stored object differs: " + example::describe(error))
            << "\n";
  return same ? 0 : 1;
}
