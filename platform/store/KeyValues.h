// What the library needs of a persistent key-value store: string values and
// string-map values under string keys. KeyValueStore is the SQLite one;
// StandardStore says which store the resumable uploads use.
//
// KeyValuesWrapper forwards every operation to another store, so a test or
// a benchmark can wrap the store the uploads use (refuse the Nth write, time
// each write) without a hook in the store or the upload.
//
// Threads: every operation may be called from any thread, also on one store
// from several threads at once. Errors: an operation clears `error` on entry
// and fills it exactly when it failed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "vok/VOKTypes.h"

namespace vok::platform {

class KeyValues {
 public:
  using Value = std::variant<std::string, VOKStringMap>;

  virtual ~KeyValues() = default;

  // Where the store keeps its file, for error texts and files beside it.
  virtual const std::string& path() const = 0;

  // The value under `key`; nullopt when there is none (or on error).
  virtual std::optional<Value> objectForKey(const std::string& key, VOKErrorPtr& error) = 0;
  // Replaces whatever is stored under `key`. Returns whether it was written.
  virtual bool setObject(const std::string& value, const std::string& key, VOKErrorPtr& error) = 0;
  virtual bool setObject(const VOKStringMap& value, const std::string& key, VOKErrorPtr& error) = 0;
  // Sets one field of the map under `key` and leaves its other fields as
  // they are; a key holding a string or nothing gets a map of that one field.
  virtual bool setEntry(const std::string& key, const std::string& field, const std::string& value,
                        VOKErrorPtr& error) = 0;
  // Removing a key that holds nothing succeeds.
  virtual bool removeObjectForKey(const std::string& key, VOKErrorPtr& error) = 0;
  // Writes what is pending; reports whether the store is usable.
  virtual bool synchronize(VOKErrorPtr& error) = 0;

  // The value when it is of that kind; nullopt otherwise (no error for a
  // value of the other kind).
  std::optional<std::string> stringForKey(const std::string& key, VOKErrorPtr& error) {
    auto value = objectForKey(key, error);
    if (auto* s = value ? std::get_if<std::string>(&*value) : nullptr) return std::move(*s);
    return std::nullopt;
  }
  std::optional<VOKStringMap> dictionaryForKey(const std::string& key, VOKErrorPtr& error) {
    auto value = objectForKey(key, error);
    if (auto* m = value ? std::get_if<VOKStringMap>(&*value) : nullptr) return std::move(*m);
    return std::nullopt;
  }
};

// Forwards everything to `target`; override what you want to change.
class KeyValuesWrapper : public KeyValues {
 public:
  explicit KeyValuesWrapper(std::shared_ptr<KeyValues> target) : target_(std::move(target)) {}

  const std::string& path() const override { return target_->path(); }
  std::optional<Value> objectForKey(const std::string& key, VOKErrorPtr& error) override {
    return target_->objectForKey(key, error);
  }
  bool setObject(const std::string& value, const std::string& key, VOKErrorPtr& error) override {
    return target_->setObject(value, key, error);
  }
  bool setObject(const VOKStringMap& value, const std::string& key, VOKErrorPtr& error) override {
    return target_->setObject(value, key, error);
  }
  bool setEntry(const std::string& key, const std::string& field, const std::string& value,
                VOKErrorPtr& error) override {
    return target_->setEntry(key, field, value, error);
  }
  bool removeObjectForKey(const std::string& key, VOKErrorPtr& error) override {
    return target_->removeObjectForKey(key, error);
  }
  bool synchronize(VOKErrorPtr& error) override { return target_->synchronize(error); }

  const std::shared_ptr<KeyValues>& target() const { return target_; }

 private:
  std::shared_ptr<KeyValues> target_;
};

}  // namespace vok::platform
