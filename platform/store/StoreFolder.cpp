#include "platform/store/StoreFolder.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "vok/VOKConstants.h"

namespace vok::platform {

VOKErrorPtr checkStoreFolder(const std::string& storePath) {
  // A store without a path fails on its own.
  if (storePath.empty()) return nullptr;
  const auto slash = storePath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : storePath.substr(0, slash);
  // Followed through links: what counts is the folder the files land in.
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return nullptr;
  std::string problem;
  if (!S_ISDIR(info.st_mode)) {
    problem = folder + " is no folder";
  } else if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    problem = folder + " belongs to another user (uid " + std::to_string(info.st_uid) +
              "), who could plant links in it: keep the store in a folder of your own";
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    problem = folder + " may be written by other users (mode " + mode +
              "), who could plant links in it: chmod 700 " + folder +
              ", or keep the store in a folder of your own";
  } else {
    return nullptr;
  }
  return std::make_shared<VOKError>(
      VOK_STORE_ERROR_DOMAIN, SQLITE_CANTOPEN,
      VOKStringMap{{ERROR_MESSAGE, "the store " + storePath + " is not used: " + problem},
                   {"Path", storePath}});
}

}  // namespace vok::platform
