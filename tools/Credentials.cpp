#include "Credentials.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "CommandLine.h"
#include "vok/VOKTool.h"

namespace vok::tools {

Credentials loadCredentials(const GlobalOptions& options) {
  Credentials c;
  std::string keyOrigin = options.accessKeyFromConfig ? options.configOrigin : "--access-key";
  c.accessKeyId = options.accessKey;
  if (c.accessKeyId.empty()) {
    const char* env = std::getenv("VOK_ACCESS_KEY_ID");
    if (env != nullptr) c.accessKeyId = env;
    keyOrigin = "VOK_ACCESS_KEY_ID";
  }
  std::string secretOrigin;
  const std::string& secretFile = options.secretFile;
  if (!secretFile.empty()) {
    // Named by where it was given, not by its path: the secret itself may
    // have been given in place of a file name.
    const std::string given = options.secretFileFromConfig
                                  ? "secret-file in " + options.configOrigin
                                  : std::string("--secret-file");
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
    if (options.secretFileFromConfig) secretOrigin += " (" + options.configOrigin + ")";
  } else if (const char* env = std::getenv("VOK_SECRET_ACCESS_KEY"); env != nullptr && *env) {
    c.secret = env;
    secretOrigin = "VOK_SECRET_ACCESS_KEY";
  } else if (!options.configSecret.empty()) {
    c.secret = options.configSecret;
    secretOrigin = options.configOrigin;
  }
  if (c.accessKeyId.empty() != c.secret.empty()) {
    throw UsageError(
        c.secret.empty()
            ? "an access key id needs a secret (VOK_SECRET_ACCESS_KEY or --secret-file)"
            : "a secret needs an access key id (--access-key or VOK_ACCESS_KEY_ID)");
  }
  if (c.present()) {
    c.origin =
        "access key id " + c.accessKeyId + " from " + keyOrigin + ", secret from " + secretOrigin;
  } else {
    c.origin =
        "none (set VOK_ACCESS_KEY_ID and VOK_SECRET_ACCESS_KEY, or --access-key and "
        "--secret-file)";
  }
  return c;
}

TokenCallback makeSigner(const Credentials& credentials, bool s3) {
  return [id = credentials.accessKeyId, secret = credentials.secret,
          scheme = std::string(s3 ? "AWS " : "VOK ")](
             const std::string& method, const std::string& md5, const std::string& type,
             const std::string& date, const std::string& headers, const std::string& resource) {
    const std::string toSign =
        method + "\n" + md5 + "\n" + type + "\n" + date + "\n" + headers + resource;
    return scheme + id + ":" + VOKTool::calBase64Sha1WithData(toSign, secret);
  };
}

}  // namespace vok::tools
