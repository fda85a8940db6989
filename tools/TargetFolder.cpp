#include "TargetFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace vok::tools {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// `relative` in parts; nullopt when one would not name an entry of its
// folder: empty (a leading, doubled or trailing "/"), "." or "..", or
// holding a NUL.
std::optional<std::vector<std::string>> partsOf(const std::string& relative) {
  if (relative.empty() || relative.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= relative.size()) {
    auto end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(std::move(part));
    at = end + 1;
  }
  return parts;
}

}  // namespace

TargetFolder::Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

TargetFolder::Fd& TargetFolder::Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::unique_ptr<TargetFolder> TargetFolder::open(const std::string& path, std::string& why) {
  std::error_code made;
  std::filesystem::create_directories(path, made);
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    why = "cannot open the folder: " + std::string(std::strerror(errno));
    return nullptr;
  }
  return std::unique_ptr<TargetFolder>(new TargetFolder(path, std::move(fd)));
}

std::optional<TargetFolder::Place> TargetFolder::place(const std::string& relative,
                                                       std::string& why) const {
  const auto parts = partsOf(relative);
  if (!parts) {
    why = R"(the key is no path inside the folder (an empty, "." or ".." part))";
    return std::nullopt;
  }
  std::filesystem::path shownFolder = path_;
  Fd folder;
  int parent = fd_.get();
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const char* name = (*parts)[i].c_str();
    shownFolder /= (*parts)[i];
    if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) {
      why = "cannot make the folder " + shownFolder.string() + ": " + std::strerror(errno);
      return std::nullopt;
    }
    Fd next(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int failure = errno;
      struct stat found {};
      if (::fstatat(parent, name, &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(found.st_mode)) {
        why = shownFolder.string() + " is a symbolic link, and nothing is written through one";
      } else {
        why = "cannot open the folder " + shownFolder.string() + ": " + std::strerror(failure);
      }
      return std::nullopt;
    }
    folder = std::move(next);
    parent = folder.get();
  }
  if (folder.get() < 0) {
    // A file right in the folder: a descriptor of its own, held with the place.
    folder = Fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (folder.get() < 0) {
      why = std::string("cannot open the folder: ") + std::strerror(errno);
      return std::nullopt;
    }
  }

  Place place;
  place.name = parts->back();
  place.shown = (shownFolder / place.name).string();
  // A writer handed a path walks it again, later; the path must lead to the
  // folder just walked, whatever has been renamed or linked since.
  struct stat walked {};
  struct stat named {};
  if (::fstat(folder.get(), &walked) != 0) {
    why = std::string("cannot examine the folder: ") + std::strerror(errno);
    return std::nullopt;
  }
  const std::string viaFd = "/proc/self/fd/" + std::to_string(folder.get());
  if (::stat(viaFd.c_str(), &named) == 0 && sameFile(named, walked)) {
    place.target = viaFd + "/" + place.name;
  } else if (::stat(shownFolder.c_str(), &named) == 0 && sameFile(named, walked)) {
    place.target = place.shown;
  } else {
    why = shownFolder.string() + " changed while it was walked";
    return std::nullopt;
  }
  place.folder = std::move(folder);
  return place;
}

}  // namespace vok::tools
