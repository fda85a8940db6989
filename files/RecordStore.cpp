#include "files/RecordStore.h"

#include "vok/VOKLog.h"

namespace vok::files {

bool RecordStore::remove(const std::string& key, const char* what) {
  VOKErrorPtr error;
  if (store_->removeObjectForKey(key, error)) return true;
  if (what != nullptr) VOKLog::LogD(std::string(what) + " not removed: " + error->description());
  return false;
}

}  // namespace vok::files
