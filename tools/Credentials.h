// The account's key pair for signing. The secret comes from the environment
// or a file, never from a flag (flags show in process lists), and is never
// printed or logged.
#pragma once

#include <string>

#include "vok/VOKTypes.h"

namespace vok::tools {

struct Credentials {
  std::string accessKeyId;
  std::string secret;
  std::string sessionToken;  // of temporary credentials; as secret as the secret
  // Says where each came from, for `vok serve` and hints; never a value
  // but the key id's.
  std::string origin;

  bool present() const { return !accessKeyId.empty(); }
};

struct GlobalOptions;

// From the key id, secret file or secret and session token that
// resolveSettings found (origin naming keyPairSources when there is none). Both halves of the key
// pair or neither: one without the other, or a secret file that cannot be read, is a UsageError.
Credentials loadCredentials(const GlobalOptions& options);

// Where a key pair may be set, for the lines that say none is: under the S3
// profile the variables and shared files S3 tools read come first.
std::string keyPairSources(bool s3);

// The service's signing scheme: "VOK " + key id + ":" +
// Base64(HMAC-SHA1(secret, method \n md5 \n type \n date \n headers resource)).
// With `s3`, the answer starts "AWS " instead: S3-style stores check the
// same signature over the same six strings under that name.
TokenCallback makeSigner(const Credentials& credentials, bool s3 = false);

}  // namespace vok::tools
