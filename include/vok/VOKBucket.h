// A bucket handle: its name, and the host id, access level, token
// generator, signing, V4 signer and access key id taken from the shared
// client when the handle was made.
//
// Threads / Ownership. Every operation may be called from any thread. The
// fields live behind one small lock of the handle; snapshot() returns them
// all as they stood at one moment, and every request is built from one such
// snapshot, so a request never mixes the name of one moment with the host id
// of another. Object handles share their bucket handle (shared ownership),
// so a change reaches the requests they build afterwards. No lock is held
// while the token generator runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vok/VOKThreadSafety.h"
#include "vok/VOKTypes.h"

class VOKBucket : public std::enable_shared_from_this<VOKBucket> {
 public:
  // The fields of a bucket handle, as one value.
  struct Fields {
    std::int32_t acl = 0;
    std::string bucketName;
    std::string vokHostId;
    TokenCallback generateToken;
    VOKSigning signing = VOKSigning::TokenGenerator;
    V4SignerCallback v4Signer;
    std::string accessKeyId;
  };

  // Makes the shared client first if there is none yet.
  static std::shared_ptr<VOKBucket> initWithBucket(std::string bucketName);
  ~VOKBucket();

  // All fields, taken under the handle's lock at one moment.
  Fields snapshot() const;

  std::int32_t acl() const;
  void setAcl(std::int32_t acl);
  std::string bucketName() const;
  void setBucketName(std::string name);
  std::string vokHostId() const;
  void setVokHostId(std::string hostId);
  TokenCallback generateToken() const;
  void setGenerateToken(TokenCallback generator);
  // How this bucket's requests are signed (see VOKClient::signing).
  VOKSigning signing() const;
  void setSigning(VOKSigning signing);
  V4SignerCallback v4Signer() const;
  void setV4Signer(V4SignerCallback signer);
  std::string accessKeyId() const;
  void setAccessKeyId(std::string id);

 private:
  VOKBucket();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};
