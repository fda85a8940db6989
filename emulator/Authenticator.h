#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator/HTTPDate.h"

namespace vok::emulator {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Checks six-string request signatures: HMAC-SHA1 under the account's
// secret over the method, Content-Md5, Content-Type, date, the service's
// headers and the resource. "VOK ID:SIG" signs the x-vok- headers, "AWS
// ID:SIG" (S3's V2) the x-amz- ones.
class Authenticator {
 public:
  struct Verdict {
    bool ok = true;
    int status = 403;  // when not ok
    std::string code;
    std::string message;
    // Further elements of the error document, in order: for a signature
    // that does not match, what the emulator signed, which is what a
    // client's developer compares with their own.
    std::vector<std::pair<std::string, std::string>> details;
  };
  struct Request {
    std::string method, contentMd5, contentType;
    const HeaderList* headers = nullptr;  // as sent
    std::string headerPrefix = "x-vok-";  // of the headers signed
    std::string resource;                 // "/" bucket "/" key, query as the scheme wants it
  };

  Authenticator(std::optional<std::string> accessKeyId, std::optional<std::string> secret);
  bool enabled() const { return accessKeyId_.has_value() && secret_.has_value(); }

  // "Authorization: VOK <AccessKeyId>:<Signature>" (or "AWS ...", which
  // sets request.headerPrefix to "x-amz-") with a Date near now.
  Verdict verifyHeader(std::string_view authorization, std::string_view date, Request request,
                       SysSeconds now) const;
  // A signed resource URL: VOKAccessKeyId (or AWSAccessKeyId), Expires
  // (seconds since 1970), Signature.
  Verdict verifyPresigned(std::string_view accessKeyId, std::string_view expires,
                          std::string_view signature, const Request& request, SysSeconds now) const;

  static std::string canonicalHeaders(const HeaderList& headers, std::string_view prefix);
  static std::string stringToSign(const Request& request, std::string_view date);

  static constexpr std::chrono::minutes kAllowedSkew{15};

 private:
  Verdict checkSignature(std::string_view signature, const Request& request,
                         std::string_view date) const;

  std::optional<std::string> accessKeyId_;
  std::optional<std::string> secret_;
};

}  // namespace vok::emulator
