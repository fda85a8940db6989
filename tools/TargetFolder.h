// The folder a recursive get writes into, walked without ever following a
// symbolic link below it. Each folder on a file's way is made when missing
// and opened by name from its parent's descriptor with O_NOFOLLOW, so a link
// planted inside the folder (to a place outside it, or anywhere) is refused
// rather than written through, and a name of "", "." or ".." never gets
// that far. The folder itself is taken as named, links and all: the user
// chose it.
//
// Threads: place() may run on several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vok::tools {

class TargetFolder {
 public:
  // An open descriptor, closed with its owner.
  class Fd {
   public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

   private:
    int fd_;
  };

  // Where one file goes.
  struct Place {
    Fd folder;           // its folder, reached by the walk and held open
    std::string name;    // its name in that folder
    std::string shown;   // its path as the user named the folder
    std::string target;  // a path that a writer by name may be handed: it
                         // resolves to exactly `folder` (through
                         // /proc/self/fd while the place is held, else the
                         // shown path once checked to be that folder)
  };

  // Opens `path`, made with its parents when missing; nullptr and `why`
  // when it cannot be.
  static std::unique_ptr<TargetFolder> open(const std::string& path, std::string& why);

  // The place of `relative` ("a/b/c.txt": folders made as needed); nullopt
  // and `why` when a part is empty, "." or "..", a folder on the way is a
  // symbolic link or no folder, or it cannot be made.
  std::optional<Place> place(const std::string& relative, std::string& why) const;

  const std::string& path() const { return path_; }

 private:
  TargetFolder(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  Fd fd_;
};

}  // namespace vok::tools
