#include "platform/store/StandardStore.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/store/KeyValueStore.h"
#include "platform/store/RefusedStore.h"
#include "platform/store/StoreFolder.h"
#include "vok/VOKThreadSafety.h"

namespace vok::platform {
namespace {

std::string programName() {
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  // readlink adds no terminator and cuts long targets silently, so a completely filled buffer may
  // hold a truncated path and is not used.
  if (n > 0 && static_cast<std::size_t>(n) < exe.size()) {
    exe.resize(static_cast<std::size_t>(n));
    // Linux adds this suffix once the running file has been unlinked, as when a program is
    // replaced while it runs. Removing it keeps the same store: "/usr/bin/app (deleted)" still
    // gives "app".
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) {
      exe.resize(exe.size() - kDeleted.size());
    }
    std::string name = exe.substr(exe.rfind('/') + 1);
    if (!name.empty()) return name;
  }
  std::string name = program_invocation_short_name;
  return name.empty() ? "program" : name;
}

std::string stateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return state;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state";
  // With no usable HOME, the home folder comes from the user database entry of the effective user.
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir) + "/.local/state";
  }
  return {};
}

struct Standard {
  vok::Mutex mutex;
  std::optional<std::string> path VOK_GUARDED_BY(mutex);
  // Made with makeFolders exactly when it lives on defaultPath().
  std::shared_ptr<KeyValueStore> onPath VOK_GUARDED_BY(mutex);
  bool onDefaultPath VOK_GUARDED_BY(mutex) = false;
};

// Never destroyed: worker threads may still ask for the store while the
// process exits.
Standard& standard() {
  static auto* instance = new Standard;
  return *instance;
}

}  // namespace

std::string StandardStore::defaultPath() {
  const std::string state = stateFolder();
  if (state.empty()) return {};
  return state + "/vok/" + programName() + "/progress.sqlite3";
}

std::shared_ptr<KeyValues> StandardStore::get() {
  auto& s = standard();
  vok::MutexLock lock(s.mutex);
  if (!s.onPath) {
    KeyValueStore::Options options;
    // Nobody can be expected to find and delete a damaged file by hand.
    options.moveAsideUnreadable = true;
    options.makeFolders = !s.path;
    s.onDefaultPath = !s.path;
    s.onPath = std::make_shared<KeyValueStore>(s.path ? *s.path : defaultPath(), options);
  }
  // Looked at on every use, so that a folder set right works at once and one
  // opened to others since is refused before the next transfer opens a file.
  if (VOKErrorPtr refusal = checkStoreFolder(s.onPath->path())) {
    return std::make_shared<RefusedStore>(s.onPath->path(), std::move(refusal));
  }
  return s.onPath;
}

void StandardStore::setPath(std::string path) {
  auto& s = standard();
  vok::MutexLock lock(s.mutex);
  if (path.empty()) {
    // A store already on the default path is kept, so repeating this call does not open a second
    // one on the same file.
    if (s.onPath && s.onDefaultPath) return;
    s.onPath.reset();
    s.path.reset();
    return;
  }
  // Drops only this reference; the next get makes the new store. Setting the path already in use
  // keeps the current store.
  if (s.onPath && s.onPath->path() != path) s.onPath.reset();
  s.path = std::move(path);
}

}  // namespace vok::platform
