#include "platform/store/RefusedStore.h"

namespace vok::platform {

std::optional<KeyValues::Value> RefusedStore::objectForKey(const std::string&, VOKErrorPtr& error) {
  error = why_;
  return std::nullopt;
}

bool RefusedStore::setObject(const std::string&, const std::string&, VOKErrorPtr& error) {
  error = why_;
  return false;
}

bool RefusedStore::setObject(const VOKStringMap&, const std::string&, VOKErrorPtr& error) {
  error = why_;
  return false;
}

bool RefusedStore::setEntry(const std::string&, const std::string&, const std::string&,
                            VOKErrorPtr& error) {
  error = why_;
  return false;
}

bool RefusedStore::removeObjectForKey(const std::string&, VOKErrorPtr& error) {
  error = why_;
  return false;
}

bool RefusedStore::synchronize(VOKErrorPtr& error) {
  error = why_;
  return false;
}

}  // namespace vok::platform
