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
  // Says where each half came from, for `vok serve`; never the secret.
  std::string origin;

  bool present() const { return !accessKeyId.empty(); }
};

struct GlobalOptions;

// From --access-key (else VOK_ACCESS_KEY_ID, else the config profile) and
// --secret-file (else VOK_SECRET_ACCESS_KEY, else the profile's secret-file
// or secret). Both or neither: one without the other, or a secret file that
// cannot be read, is a UsageError.
Credentials loadCredentials(const GlobalOptions& options);

// The service's signing scheme: "VOK " + key id + ":" +
// Base64(HMAC-SHA1(secret, method \n md5 \n type \n date \n headers resource)).
// With `s3`, the answer starts "AWS " instead: S3-style stores check the
// same signature over the same six strings under that name.
TokenCallback makeSigner(const Credentials& credentials, bool s3 = false);

}  // namespace vok::tools
