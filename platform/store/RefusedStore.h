// A store that cannot be used: every operation fails with the one error it
// was made with (a folder that others may write, say), so the upload or
// download that asks for it fails before anything is sent, with that reason.
//
// Threads: every operation may come from any thread; nothing changes.
#pragma once

#include <string>

#include "platform/store/KeyValues.h"

namespace vok::platform {

class RefusedStore final : public KeyValues {
 public:
  RefusedStore(std::string path, VOKErrorPtr why) : path_(std::move(path)), why_(std::move(why)) {}

  const std::string& path() const override { return path_; }
  std::optional<Value> objectForKey(const std::string& key, VOKErrorPtr& error) override;
  bool setObject(const std::string& value, const std::string& key, VOKErrorPtr& error) override;
  bool setObject(const VOKStringMap& value, const std::string& key, VOKErrorPtr& error) override;
  bool setEntry(const std::string& key, const std::string& field, const std::string& value,
                VOKErrorPtr& error) override;
  bool removeObjectForKey(const std::string& key, VOKErrorPtr& error) override;
  bool synchronize(VOKErrorPtr& error) override;

 private:
  const std::string path_;
  const VOKErrorPtr why_;
};

}  // namespace vok::platform
