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

// Checks request signatures: HMAC-SHA1 under the account's secret over the
// method, Content-Md5, Content-Type, date, the x-vok- headers and the resource.
class Authenticator {
 public:
  struct Verdict {
    bool ok = true;
    std::string code;  // error code when not ok
    std::string message;
  };
  struct Request {
    std::string method, contentMd5, contentType;
    const HeaderList* headers = nullptr;  // as sent
    std::string resource;                 // "/" bucket "/" key, query as the scheme wants it
  };

  Authenticator(std::optional<std::string> accessKeyId, std::optional<std::string> secret);
  bool enabled() const { return accessKeyId_.has_value() && secret_.has_value(); }

  // "Authorization: VOK <AccessKeyId>:<Signature>" with a Date near now.
  Verdict verifyHeader(std::string_view authorization, std::string_view date,
                       const Request& request, SysSeconds now) const;
  // A signed resource URL: VOKAccessKeyId, Expires (seconds since 1970), Signature.
  Verdict verifyPresigned(std::string_view accessKeyId, std::string_view expires,
                          std::string_view signature, const Request& request, SysSeconds now) const;

  static std::string canonicalHeaders(const HeaderList& headers);
  static std::string stringToSign(const Request& request, std::string_view date);

  static constexpr std::chrono::minutes kAllowedSkew{15};

 private:
  Verdict checkSignature(std::string_view signature, const Request& request,
                         std::string_view date) const;

  std::optional<std::string> accessKeyId_;
  std::optional<std::string> secret_;
};

}  // namespace vok::emulator
