#include "emulator/Authenticator.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "emulator/Md5.h"

namespace vok::emulator {
namespace {

// The character is taken as unsigned because std::tolower() is undefined for negative values,
// which a plain char above 127 can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Authenticator::Verdict deny(std::string code, std::string message) {
  return {false, 403, std::move(code), std::move(message), {}};
}

}  // namespace

Authenticator::Authenticator(std::optional<std::string> accessKeyId,
                             std::optional<std::string> secret)
    : accessKeyId_(std::move(accessKeyId)), secret_(std::move(secret)) {}

std::string Authenticator::canonicalHeaders(const HeaderList& headers, std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> picked;
  for (const auto& [name, value] : headers) {
    std::string n = lower(name);
    if (n.rfind(prefix, 0) == 0) picked.emplace_back(std::move(n), value);
  }
  std::stable_sort(picked.begin(), picked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [n, v] : picked) {
    out += n;
    out += ':';
    out += v;
    out += '\n';
  }
  return out;
}

std::string Authenticator::stringToSign(const Request& r, std::string_view date) {
  std::string s = r.method;
  s += '\n';
  s += r.contentMd5;
  s += '\n';
  s += r.contentType;
  s += '\n';
  s += date;
  s += '\n';
  if (r.headers != nullptr) s += canonicalHeaders(*r.headers, r.headerPrefix);
  s += r.resource;
  return s;
}

Authenticator::Verdict Authenticator::checkSignature(std::string_view signature,
                                                     const Request& request,
                                                     std::string_view date) const {
  const std::string toSign = stringToSign(request, date);
  const std::string expected = base64Encode(hmacSha1(*secret_, toSign));
  if (!equalConstantTime(expected, signature)) {
    auto v = deny("SignatureDoesNotMatch",
                  "The request signature we calculated does not match the signature you provided. "
                  "Check your key and signing method.");
    v.details = {{"AWSAccessKeyId", *accessKeyId_},
                 {"StringToSign", toSign},
                 {"SignatureProvided", std::string(signature)}};
    return v;
  }
  return {};
}

Authenticator::Verdict Authenticator::verifyHeader(std::string_view authorization,
                                                   std::string_view date, Request request,
                                                   SysSeconds now) const {
  constexpr std::size_t schemeSize = 4;  // "VOK " or "AWS "
  const auto scheme = authorization.substr(0, schemeSize);
  const auto colon = authorization.find(':');
  if ((scheme != "VOK " && scheme != "AWS ") || colon == std::string_view::npos) {
    return deny("AccessDenied",
                "Authorization must be \"VOK <AccessKeyId>:<Signature>\", \"AWS "
                "<AccessKeyId>:<Signature>\" or \"AWS4-HMAC-SHA256 Credential=...\".");
  }
  if (scheme == "AWS ") request.headerPrefix = "x-amz-";
  const auto id = authorization.substr(schemeSize, colon - schemeSize);
  if (!equalConstantTime(id, *accessKeyId_)) {
    return deny("InvalidAccessKeyId", "The access key id does not exist in our records.");
  }
  const auto when = parseHTTPDate(date);
  if (!when) return deny("AccessDenied", "A signed request needs a valid Date header.");
  const auto skew = *when > now ? *when - now : now - *when;
  if (skew > kAllowedSkew) {
    return deny("RequestTimeTooSkewed",
                "The difference between the request time and the server's time is too large.");
  }
  return checkSignature(authorization.substr(colon + 1), request, date);
}

Authenticator::Verdict Authenticator::verifyPresigned(std::string_view accessKeyId,
                                                      std::string_view expires,
                                                      std::string_view signature,
                                                      const Request& request,
                                                      SysSeconds now) const {
  if (!equalConstantTime(accessKeyId, *accessKeyId_)) {
    return deny("InvalidAccessKeyId", "The access key id does not exist in our records.");
  }
  long long when = 0;
  // The whole text must be a number: "12a" stops early and an empty text fails to parse, and both
  // are denied.
  const auto [p, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), when);
  if (ec != std::errc() || p != expires.data() + expires.size()) {
    return deny("AccessDenied", "Expires must be a number of seconds since 1970.");
  }
  // A URL is still valid in the very second it names.
  if (when < now.time_since_epoch().count()) return deny("AccessDenied", "Request has expired.");
  // The expiry text takes the place of the date in the signed text, so changing it in the URL also
  // breaks the signature.
  return checkSignature(signature, request, expires);
}

}  // namespace vok::emulator
