#pragma once

#include <filesystem>

namespace vok::emulator {

// Holds a data folder for one emulator at a time: an exclusive lock on a
// file in it, which the kernel drops when its holder ends, however it ends.
// The file names the holder's process, for the message a second one gets.
class DataDirLock {
 public:
  // Makes the folder if need be; throws std::runtime_error when it cannot,
  // or when another emulator holds it ("... in use by process N").
  explicit DataDirLock(const std::filesystem::path& dir);
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace vok::emulator
