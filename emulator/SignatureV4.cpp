#include "emulator/SignatureV4.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "emulator/HTTPText.h"
#include "emulator/Md5.h"

namespace vok::emulator {
namespace {

using Verdict = SignatureV4::Verdict;
using Details = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kHeaderMalformed = "AuthorizationHeaderMalformed";
constexpr std::string_view kQueryError = "AuthorizationQueryParametersError";
constexpr std::string_view kHeaderPrefix = "The authorization header is malformed; ";
constexpr std::string_view kQueryPrefix = "Error parsing the X-Amz-Credential parameter; ";

Verdict deny(int status, std::string_view code, std::string message, Details details = {}) {
  return {false, status, std::string(code), std::move(message), std::move(details)};
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (std::size_t pos = 0;;) {
    const auto end = s.find(sep, pos);
    out.emplace_back(
        s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) return out;
    pos = end + 1;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Trimmed, with every run of blanks inside as one space.
std::string folded(std::string_view value) {
  std::string out;
  bool blank = false;
  for (const char ch : trim(value)) {
    if (ch == ' ' || ch == '\t') {
      blank = true;
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(ch);
  }
  return out;
}

std::string encodeQueryPart(std::string_view raw) {
  std::string out;
  for (const char ch : percentEncode(percentDecode(raw))) {
    if (ch == '/') {
      out += "%2F";
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::optional<std::string> header(const HeaderList& headers, std::string_view lowerName) {
  for (const auto& [name, value] : headers) {
    if (lowerAscii(name) == lowerName) return value;
  }
  return std::nullopt;
}

// Names lower case, sorted and each once: the form the algorithm signs, so
// any other list is a client's mistake worth naming.
bool wellFormedList(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty() || lowerAscii(names[i]) != names[i]) return false;
    if (i > 0 && !(names[i - 1] < names[i])) return false;
  }
  return !names.empty();
}

std::map<std::string, std::string> queryParameters(std::string_view rawQuery) {
  std::map<std::string, std::string> params;
  if (rawQuery.empty()) return params;
  for (const auto& item : split(rawQuery, '&')) {
    const auto eq = item.find('=');
    const std::string name = percentDecode(item.substr(0, eq));
    const std::string value =
        eq == std::string::npos ? std::string() : percentDecode(item.substr(eq + 1));
    params.emplace(name, value);
  }
  return params;
}

}  // namespace

SignatureV4::SignatureV4(std::string accessKeyId, std::string secret, std::string region)
    : accessKeyId_(std::move(accessKeyId)),
      secret_(std::move(secret)),
      region_(std::move(region)) {}

std::string SignatureV4::canonicalUri(std::string_view path) {
  return percentEncode(percentDecode(path));
}

std::string SignatureV4::canonicalQuery(std::string_view rawQuery, bool dropSignature) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!rawQuery.empty()) {
    for (const auto& item : split(rawQuery, '&')) {
      if (item.empty()) continue;
      const auto eq = item.find('=');
      std::string name = encodeQueryPart(std::string_view(item).substr(0, eq));
      if (dropSignature && name == "X-Amz-Signature") continue;
      std::string value = eq == std::string::npos
                              ? std::string()
                              : encodeQueryPart(std::string_view(item).substr(eq + 1));
      pairs.emplace_back(std::move(name), std::move(value));
    }
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string SignatureV4::canonicalHeaders(const HeaderList& headers,
                                          const std::vector<std::string>& signedNames) {
  std::string out;
  for (const auto& wanted : signedNames) {
    std::string values;
    bool first = true;
    for (const auto& [name, value] : headers) {
      if (lowerAscii(name) != wanted) continue;
      if (!first) values += ',';
      values += folded(value);
      first = false;
    }
    out += wanted;
    out += ':';
    out += values;
    out += '\n';
  }
  return out;
}

std::string SignatureV4::signingKey(std::string_view secret, std::string_view day,
                                    std::string_view region, std::string_view service) {
  const std::string dayKey = hmacSha256("AWS4" + std::string(secret), day);
  const std::string regionKey = hmacSha256(dayKey, region);
  const std::string serviceKey = hmacSha256(regionKey, service);
  return hmacSha256(serviceKey, "aws4_request");
}

SignatureV4::Signed SignatureV4::sign(std::string_view secret, std::string_view method,
                                      std::string_view target, const HeaderList& headers,
                                      const std::vector<std::string>& signedNames,
                                      std::string_view payloadHash, std::string_view amzDate,
                                      std::string_view scope, bool dropSignature) {
  const auto qpos = target.find('?');
  const std::string_view path = target.substr(0, qpos);
  const std::string_view query =
      qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);
  std::string list;
  for (const auto& name : signedNames) {
    if (!list.empty()) list += ';';
    list += name;
  }
  Signed s;
  s.canonicalRequest = std::string(method) + "\n" + canonicalUri(path) + "\n" +
                       canonicalQuery(query, dropSignature) + "\n" +
                       canonicalHeaders(headers, signedNames) + "\n" + list + "\n" +
                       std::string(payloadHash);
  s.stringToSign = std::string(kAlgorithm) + "\n" + std::string(amzDate) + "\n" +
                   std::string(scope) + "\n" + sha256Hex(s.canonicalRequest);
  const auto parts = split(scope, '/');
  const std::string key = signingKey(secret, parts.at(0), parts.size() > 1 ? parts[1] : "",
                                     parts.size() > 2 ? parts[2] : "");
  const std::string mac = hmacSha256(key, s.stringToSign);
  s.signature = toHex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  return s;
}

std::optional<Verdict> SignatureV4::checkCredential(const std::string& text,
                                                    std::string_view amzDate,
                                                    std::string_view errorCode,
                                                    std::string_view prefix,
                                                    Credential& out) const {
  const auto parts = split(text, '/');
  const bool dayForm =
      parts.size() == 5 && parts[1].size() == 8 &&
      std::all_of(parts[1].begin(), parts[1].end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (!dayForm || parts[4] != "aws4_request" || parts[0].empty()) {
    return deny(400, errorCode,
                std::string(prefix) +
                    "the Credential is mal-formed; expecting "
                    "\"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\".");
  }
  out = {parts[0], parts[1], parts[2], parts[3]};
  if (!equalConstantTime(out.accessKeyId, accessKeyId_)) {
    return deny(403, "InvalidAccessKeyId",
                "The AWS Access Key Id you provided does not exist in our records.",
                {{"AWSAccessKeyId", out.accessKeyId}});
  }
  if (out.day != amzDate.substr(0, 8)) {
    return deny(400, errorCode,
                std::string(prefix) + "Invalid credential date \"" + out.day +
                    "\". This date is not the same as X-Amz-Date: \"" +
                    std::string(amzDate.substr(0, 8)) + "\".");
  }
  if (out.region != region_) {
    return deny(400, errorCode,
                std::string(prefix) + "the region '" + out.region + "' is wrong; expecting '" +
                    region_ + "'",
                {{"Region", region_}});
  }
  if (out.service != "s3") {
    return deny(400, errorCode,
                std::string(prefix) + "incorrect service \"" + out.service +
                    R"(". This endpoint belongs to "s3".)");
  }
  return std::nullopt;
}

std::optional<Verdict> SignatureV4::checkUnsigned(const HeaderList& headers,
                                                  const std::vector<std::string>& signedNames) {
  std::vector<std::string> missing;
  for (const auto& entry : headers) {
    const std::string name = lowerAscii(entry.first);
    if (name != "host" && name.rfind("x-amz-", 0) != 0) continue;
    if (std::binary_search(signedNames.begin(), signedNames.end(), name)) continue;
    if (std::find(missing.begin(), missing.end(), name) == missing.end()) missing.push_back(name);
  }
  if (missing.empty()) return std::nullopt;
  std::string list;
  for (const auto& name : missing) list += (list.empty() ? "" : ", ") + name;
  return deny(403, "AccessDenied",
              "There were headers present in the request which were not signed",
              {{"HeadersNotSigned", list}});
}

Verdict SignatureV4::compare(std::string_view provided, const Request& request,
                             const std::vector<std::string>& signedNames,
                             std::string_view payloadHash, std::string_view amzDate,
                             const Credential& credential, bool queryForm,
                             AwsChunkedDecoder::Signing* seed) const {
  const std::string scope =
      credential.day + "/" + credential.region + "/" + credential.service + "/aws4_request";
  const Signed s = sign(secret_, request.method, request.target, *request.headers, signedNames,
                        payloadHash, amzDate, scope, queryForm);
  if (equalConstantTime(s.signature, provided)) {
    if (seed != nullptr) {
      *seed = {signingKey(secret_, credential.day, credential.region, credential.service),
               std::string(amzDate), scope, s.signature};
    }
    return {};
  }
  return deny(403, "SignatureDoesNotMatch",
              "The request signature we calculated does not match the signature you provided. "
              "Check your key and signing method.",
              {{"AWSAccessKeyId", credential.accessKeyId},
               {"StringToSign", s.stringToSign},
               {"SignatureProvided", std::string(provided)},
               {"CanonicalRequest", s.canonicalRequest}});
}

Verdict SignatureV4::verifyHeader(std::string_view authorization, const Request& request,
                                  SysSeconds now, AwsChunkedDecoder::Signing* seed) const {
  const HeaderList& headers = *request.headers;
  const std::string componentsHelp =
      std::string(kHeaderPrefix) +
      "the authorization header requires three components: Credential, SignedHeaders, and "
      "Signature.";
  if (authorization.substr(0, kAlgorithm.size()) != kAlgorithm ||
      authorization.size() == kAlgorithm.size() || authorization[kAlgorithm.size()] != ' ') {
    return deny(400, "InvalidArgument", "Unsupported Authorization Type");
  }
  std::optional<std::string> credentialText, signedText, signature;
  for (const auto& component : split(authorization.substr(kAlgorithm.size() + 1), ',')) {
    const auto item = trim(component);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return deny(400, kHeaderMalformed, componentsHelp);
    const auto name = item.substr(0, eq);
    std::string value(item.substr(eq + 1));
    if (name == "Credential") {
      credentialText = std::move(value);
    } else if (name == "SignedHeaders") {
      signedText = std::move(value);
    } else if (name == "Signature") {
      signature = std::move(value);
    } else {
      return deny(400, kHeaderMalformed, componentsHelp);
    }
  }
  if (!credentialText || !signedText || !signature) {
    return deny(400, kHeaderMalformed, componentsHelp);
  }

  // The request time: x-amz-date, else Date.
  std::string amzDate;
  std::optional<SysSeconds> when;
  if (const auto given = header(headers, "x-amz-date")) {
    when = parseAmzDate(*given);
    amzDate = *given;
  } else if (const auto date = header(headers, "date")) {
    when = parseHTTPDate(*date);
    if (when) amzDate = formatAmzDate(*when);
  }
  if (!when) {
    return deny(403, "AccessDenied",
                "AWS authentication requires a valid Date or x-amz-date header");
  }

  Credential credential;
  if (auto refused =
          checkCredential(*credentialText, amzDate, kHeaderMalformed, kHeaderPrefix, credential)) {
    return *refused;
  }
  const auto skew = *when > now ? *when - now : now - *when;
  if (skew > kAllowedSkew) {
    return deny(403, "RequestTimeTooSkewed",
                "The difference between the request time and the current time is too large.",
                {{"RequestTime", amzDate},
                 {"ServerTime", formatIsoDate(now)},
                 {"MaxAllowedSkewMilliseconds",
                  std::to_string(std::chrono::milliseconds(kAllowedSkew).count())}});
  }
  const auto payloadHash = header(headers, "x-amz-content-sha256");
  if (!payloadHash) {
    return deny(400, "InvalidRequest",
                "Missing required header for this request: x-amz-content-sha256");
  }
  const auto signedNames = split(*signedText, ';');
  if (!wellFormedList(signedNames)) {
    return deny(400, kHeaderMalformed,
                std::string(kHeaderPrefix) +
                    "SignedHeaders must name headers in lower case, sorted, each once: \"" +
                    *signedText + "\".");
  }
  if (auto refused = checkUnsigned(headers, signedNames)) return *refused;
  return compare(*signature, request, signedNames, *payloadHash, amzDate, credential, false, seed);
}

Verdict SignatureV4::verifyQuery(const Request& request, SysSeconds now) const {
  const auto qpos = request.target.find('?');
  const auto params = queryParameters(qpos == std::string::npos
                                          ? std::string_view()
                                          : std::string_view(request.target).substr(qpos + 1));
  const auto param = [&](const char* name) -> const std::string* {
    const auto it = params.find(name);
    return it == params.end() ? nullptr : &it->second;
  };
  const std::string* algorithm = param("X-Amz-Algorithm");
  const std::string* credentialText = param("X-Amz-Credential");
  const std::string* date = param("X-Amz-Date");
  const std::string* expiresText = param("X-Amz-Expires");
  const std::string* signedText = param("X-Amz-SignedHeaders");
  const std::string* signature = param("X-Amz-Signature");
  if (!algorithm || !credentialText || !date || !expiresText || !signedText || !signature) {
    return deny(400, kQueryError,
                "Query-string authentication version 4 requires the X-Amz-Algorithm, "
                "X-Amz-Credential, X-Amz-Signature, X-Amz-Date, X-Amz-SignedHeaders, and "
                "X-Amz-Expires parameters.");
  }
  if (*algorithm != kAlgorithm) {
    return deny(400, kQueryError, "X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\"");
  }
  const auto when = parseAmzDate(*date);
  if (!when) {
    return deny(400, kQueryError,
                "X-Amz-Date must be in the ISO8601 Long Format \"yyyyMMdd'T'HHmmss'Z'\"");
  }
  long long expires = 0;
  const auto* end = expiresText->data() + expiresText->size();
  const auto [p, ec] = std::from_chars(expiresText->data(), end, expires);
  if (expiresText->empty() || ec != std::errc() || p != end) {
    return deny(400, kQueryError, "X-Amz-Expires should be a number");
  }
  if (expires < 0) return deny(400, kQueryError, "X-Amz-Expires must be non-negative");
  if (expires > kMaxExpires) {
    return deny(400, kQueryError,
                "X-Amz-Expires must be less than a week (in seconds) that is; 604800");
  }
  Credential credential;
  if (auto refused =
          checkCredential(*credentialText, *date, kQueryError, kQueryPrefix, credential)) {
    return *refused;
  }
  if (*when > now + kAllowedSkew) return deny(403, "AccessDenied", "Request is not valid yet");
  const SysSeconds deadline = *when + std::chrono::seconds(expires);
  if (now > deadline) {
    return deny(403, "AccessDenied", "Request has expired",
                {{"X-Amz-Expires", *expiresText},
                 {"Expires", formatIsoDate(deadline)},
                 {"ServerTime", formatIsoDate(now)}});
  }
  const auto signedNames = split(*signedText, ';');
  if (!wellFormedList(signedNames)) {
    return deny(400, kQueryError,
                "X-Amz-SignedHeaders must name headers in lower case, sorted, each once: \"" +
                    *signedText + "\".");
  }
  if (auto refused = checkUnsigned(*request.headers, signedNames)) return *refused;
  return compare(*signature, request, signedNames, kUnsignedPayload, *date, credential, true);
}

}  // namespace vok::emulator
