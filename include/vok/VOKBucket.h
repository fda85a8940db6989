// A bucket handle: its name, and the host id, access level and token
// generator taken from the shared client when the handle was made.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vok/VOKTypes.h"

class VOKBucket : public std::enable_shared_from_this<VOKBucket> {
 public:
  // Makes the shared client first if there is none yet.
  static std::shared_ptr<VOKBucket> initWithBucket(std::string bucketName);

  std::int32_t acl() const;
  void setAcl(std::int32_t acl);
  std::string bucketName() const;
  void setBucketName(std::string name);
  std::string vokHostId() const;
  void setVokHostId(std::string hostId);
  TokenCallback generateToken() const;
  void setGenerateToken(TokenCallback generator);

 private:
  VOKBucket() = default;

  mutable std::mutex mutex_;
  std::int32_t acl_ = 0;
  std::string bucketName_;
  std::string vokHostId_;
  TokenCallback generateToken_;
};
