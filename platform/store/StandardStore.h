// Where the progress of resumable uploads lives: the one store of the
// process, on the path the application gave or in its state folder.
//
// Threads: every call may come from any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/store/KeyValues.h"

namespace vok::platform {

class StandardStore {
 public:
  StandardStore() = delete;

  // The application's store, made on the first call and shared by all
  // callers. Its path is the one last given to setPath, else defaultPath(),
  // whose missing folders are made (mode 0700) on first use. A file there
  // that is no readable store is moved aside and a fresh one made. While the
  // store's folder belongs to another user or may be written by group or
  // others (see checkStoreFolder), get() returns a store whose every
  // operation fails with that reason.
  static std::shared_ptr<KeyValues> get();
  // Where get() keeps its file; empty for defaultPath(). Meant to be called
  // before the first use; a later call makes the next get() return a store
  // on the new path, while holders of the old one keep using it.
  static void setPath(std::string path);
  // "$XDG_STATE_HOME/vok/<program>/progress.sqlite3", with
  // "$HOME/.local/state" when XDG_STATE_HOME is unset or relative, and the
  // program's file name from /proc/self/exe. Empty when there is no home.
  static std::string defaultPath();
};

}  // namespace vok::platform
