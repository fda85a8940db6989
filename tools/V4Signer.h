// Signature Version 4 for the vok program: the signer holds the secret, and
// the library only ever sees signatures.
#pragma once

#include <string>

#include "Credentials.h"
#include "vok/VOKThreadSafety.h"
#include "vok/VOKTypes.h"

namespace vok::tools {

// Signs V4 strings to sign with the signing key of the scope's day, region
// and service ("20240115/us-east-1/s3/aws4_request"), derived from the
// secret once per scope: a run signs under one scope, or two about
// midnight. Safe from several threads at once (parts and ranges in flight
// sign on their own threads).
class V4Signer {
 public:
  explicit V4Signer(std::string secret) : secret_(std::move(secret)) {}

  // The lower-case hex signature; empty for a scope that is no scope.
  std::string sign(const std::string& stringToSign, const std::string& scope);

 private:
  const std::string secret_;
  Mutex mutex_;
  std::string scope_ VOK_GUARDED_BY(mutex_);  // DAY/REGION/SERVICE of key_
  std::string key_ VOK_GUARDED_BY(mutex_);    // hex
};

// The library's signer callback over one V4Signer of the credentials' secret.
V4SignerCallback makeV4Signer(const Credentials& credentials);

}  // namespace vok::tools
