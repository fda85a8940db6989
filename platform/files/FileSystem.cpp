#include "platform/files/FileSystem.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <new>
#include <system_error>

#include "platform/files/FileReader.h"
#include "vok/VOKConstants.h"

namespace vok::platform {
namespace {

// Keeps the temporary name within NAME_MAX however long the target's is.
constexpr std::size_t kTemporaryStemMax = 200;
// Linux moves at most about 2 GiB per write call.
constexpr std::size_t kWriteMax = std::size_t{1} << 30;

std::string randomSuffix() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // O_EXCL keeps the name unique; this only makes a clash unlikely.
    static std::atomic<std::uint64_t> counter{0};
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

// The temporary file of one write: closed, and removed unless it was
// renamed over the target.
class TemporaryFile {
 public:
  TemporaryFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Returns errno or 0. After a failed close the descriptor is gone anyway.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc != 0 && errno != EINTR ? errno : 0;
  }
  void renamed() { renamed_ = true; }

 private:
  const std::string path_;
  int fd_;
  bool renamed_ = false;
};

int writeAll(int fd, const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, bytes, std::min(length, kWriteMax));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return 0;
}

int syncFile(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

// A message and a path, as every caller names them.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
VOKErrorPtr fileError(int code, const std::string& what, const std::string& path,
                      const std::string& reason) {
  const std::string because = reason.empty() ? std::generic_category().message(code) : reason;
  return std::make_shared<VOKError>(
      VOK_FILE_ERROR_DOMAIN, code,
      VOKStringMap{{ERROR_MESSAGE, what + ": " + because}, {"Path", path}});
}

std::string FileSystem::modificationDateText(const timespec& time) {
  std::tm utc{};
  const std::time_t seconds = time.tv_sec;
  char text[64];
  if (::gmtime_r(&seconds, &utc) == nullptr) {
    std::snprintf(text, sizeof text, "@%lld.%09ld +0000", static_cast<long long>(time.tv_sec),
                  static_cast<long>(time.tv_nsec));
  } else {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%09ld +0000",
                  utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                  utc.tm_sec, static_cast<long>(time.tv_nsec));
  }
  return text;
}

std::optional<FileAttributes> FileSystem::attributesOfItemAtPath(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  try {
    return FileAttributes{static_cast<std::uint64_t>(info.st_size),
                          modificationDateText(info.st_mtim), modificationDateText(info.st_ctim)};
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

VOKBufferPtr FileSystem::readWholeFile(const std::string& path, VOKErrorPtr& error) {
  auto reader = FileReader::open(path, error);
  return reader ? reader->readAll(error) : nullptr;
}

bool FileSystem::writeAtomically(const VOKBuffer& data, const std::string& path,
                                 VOKErrorPtr& error) {
  error.reset();
  try {
    const std::string what = "cannot write " + path;
    const std::size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
      error = fileError(path.empty() ? ENOENT : EISDIR, what, path);
      return false;
    }
    struct stat target {};
    const bool exists = ::lstat(path.c_str(), &target) == 0;
    if (exists && S_ISDIR(target.st_mode)) {
      error = fileError(EISDIR, what, path);
      return false;
    }
    // A device or a FIFO would be replaced by a plain file, not written to.
    if (exists && !S_ISREG(target.st_mode) && !S_ISLNK(target.st_mode)) {
      error = fileError(EINVAL, what, path, "not a regular file");
      return false;
    }

    const std::string stem = "." + name.substr(0, kTemporaryStemMax) + ".";
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      temporary = folder;
      temporary.append("/").append(stem).append(randomSuffix()).append(".tmp");
      // 0666 lets the umask decide, as for any new file.
      fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
      if (fd < 0 && errno != EEXIST && errno != EINTR) break;
    }
    if (fd < 0) {
      error = fileError(errno, what + ": cannot create a temporary file in " + folder, path);
      return false;
    }
    TemporaryFile file(temporary, fd);

    int failure = writeAll(file.fd(), data.data(), data.size());
    if (failure == 0 && exists && S_ISREG(target.st_mode) &&
        ::fchmod(file.fd(), target.st_mode & 07777) != 0) {
      failure = errno;
    }
    if (failure == 0) failure = syncFile(file.fd());
    if (failure == 0) failure = file.close();
    if (failure != 0) {
      error = fileError(failure, what + " (temporary file " + file.path() + ")", path);
      return false;
    }
    if (::rename(file.path().c_str(), path.c_str()) != 0) {
      error = fileError(errno, what, path);
      return false;
    }
    file.renamed();

    // The rename is durable only once the folder is.
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
      failure = syncFile(folderFd);
      ::close(folderFd);
      // Some file systems cannot flush a folder; there is nothing more to do.
      if (failure != 0 && failure != EINVAL && failure != EROFS) {
        error = fileError(failure, what + ": cannot flush the folder " + folder, path);
        return false;
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    error = fileError(ENOMEM, "cannot write " + path, path);
    return false;
  }
}

}  // namespace vok::platform
