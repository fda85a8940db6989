// The base of every object handle: bucket, key, content type, service-header
// map and byte range, and the construction of every signed request.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vok/VOKBucket.h"
#include "vok/VOKRange.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

class VOKObject : public std::enable_shared_from_this<VOKObject> {
 public:
  static std::shared_ptr<VOKObject> initWithBucket(std::shared_ptr<VOKBucket> bucket,
                                                   std::string key);
  virtual ~VOKObject() = default;

  // Builds a complete request: URL, method, Range, Content-Md5,
  // Authorization (when the bucket's level requires it), Date, Content-Type,
  // User-Agent, then the service headers. Body and Content-Length are the
  // caller's. Runs the bucket's token generator on the calling thread.
  VOKURLRequest constructRequestWithMethod(const std::string& method, const std::string& md5,
                                           const std::string& contype,
                                           const std::optional<VOKStringMap>& xvokDic,
                                           const std::string& bucket, const std::string& key,
                                           const std::shared_ptr<VOKRange>& range) const;

  std::optional<std::string> contentType() const;
  void setContentType(std::optional<std::string> v);
  std::shared_ptr<VOKRange> range() const;
  void setRange(std::shared_ptr<VOKRange> v);
  std::optional<VOKStringMap> metaDictionary() const;
  void setMetaDictionary(std::optional<VOKStringMap> v);
  std::shared_ptr<VOKBucket> bucket() const;
  void setBucket(std::shared_ptr<VOKBucket> v);
  std::string key() const;
  void setKey(std::string v);

 protected:
  VOKObject(std::shared_ptr<VOKBucket> bucket, std::string key)
      : bucket_(std::move(bucket)), key_(std::move(key)) {}

  // Guards the fields: several queued operations may use one handle at once.
  mutable std::mutex mutex_;

 private:
  std::optional<std::string> contentType_;
  std::shared_ptr<VOKRange> range_;
  std::optional<VOKStringMap> metaDictionary_;
  std::shared_ptr<VOKBucket> bucket_;
  std::string key_;
};
