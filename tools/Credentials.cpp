#include "Credentials.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "CommandLine.h"
#include "vok/VOKTool.h"

namespace vok::tools {

Credentials loadCredentials(const GlobalOptions& options) {
  Credentials c;
  c.accessKeyId = options.accessKey;
  std::string secretOrigin = options.secretOrigin;
  const std::string& secretFile = options.secretFile;
  if (!secretFile.empty()) {
    // Named by where it was given, not by its path: the secret itself may
    // have been given in place of a file name.
    const std::string& given = options.secretFileOrigin;
    errno = 0;
    std::ifstream in(secretFile);
    if (!in) {
      const int failure = errno;
      throw UsageError("cannot read the file named by " + given +
                       (failure != 0 ? ": " + std::generic_category().message(failure) : ""));
    }
    std::getline(in, c.secret);
    while (!c.secret.empty() && (c.secret.back() == '\r' || c.secret.back() == ' ')) {
      c.secret.pop_back();
    }
    if (c.secret.empty()) throw UsageError("the file named by " + given + " is empty");
    secretOrigin = "the file " + secretFile;
    if (given != "--secret-file") secretOrigin += " (" + given + ")";
  } else {
    c.secret = options.secret;
  }
  c.sessionToken = options.sessionToken;
  if (c.accessKeyId.empty() != c.secret.empty()) {
    throw UsageError(c.secret.empty()
                         ? "an access key id (from " + options.accessKeyOrigin +
                               ") needs a secret (VOK_SECRET_ACCESS_KEY or --secret-file)"
                         : "a secret (from " + secretOrigin +
                               ") needs an access key id (--access-key or VOK_ACCESS_KEY_ID)");
  }
  if (c.present()) {
    c.origin = "access key id " + c.accessKeyId + " from " + options.accessKeyOrigin +
               ", secret from " + secretOrigin;
    if (!c.sessionToken.empty()) c.origin += ", session token from " + options.sessionTokenOrigin;
  } else {
    c.origin = "none (set " + keyPairSources(options.serviceProfile == "s3") + ")";
  }
  return c;
}

std::string keyPairSources(bool s3) {
  const std::string own =
      "VOK_ACCESS_KEY_ID and VOK_SECRET_ACCESS_KEY, or --access-key and --secret-file, or a "
      "profile in ~/.config/vok/config";
  if (!s3) return own;
  return "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or a profile in ~/.aws/credentials "
         "(AWS_SHARED_CREDENTIALS_FILE, AWS_PROFILE), or " +
         own;
}

TokenCallback makeSigner(const Credentials& credentials, bool s3) {
  // Id and secret are copied into the callback, so it may outlive `credentials`.
  return [id = credentials.accessKeyId, secret = credentials.secret,
          scheme = std::string(s3 ? "AWS " : "VOK ")](
             const std::string& method, const std::string& md5, const std::string& type,
             const std::string& date, const std::string& headers, const std::string& resource) {
    // Empty fields keep their line break, and nothing separates headers from resource: a GET with
    // only a date and resource "/b/k" signs "GET\n\n\nDATE\n/b/k".
    const std::string toSign =
        method + "\n" + md5 + "\n" + type + "\n" + date + "\n" + headers + resource;
    return scheme + id + ":" + VOKTool::calBase64Sha1WithData(toSign, secret);
  };
}

}  // namespace vok::tools
