#include "emulator/RequestTarget.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "emulator/HTTPText.h"

namespace vok::emulator {
namespace {

using Names = std::set<std::string>;

const Names& subresources() {
  static const Names names = {"uploads",  "partNumber", "uploadId", "delete",
                              "location", "versioning", "tagging"};
  return names;
}

bool allIn(const Names& names, const Names& allowed, const std::string& except = {}) {
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& n) { return n == except || allowed.count(n) != 0; });
}

bool isV4AuthParam(const std::string& name) {
  static const Names names = {"X-Amz-Algorithm",     "X-Amz-Credential",    "X-Amz-Date",
                              "X-Amz-Expires",       "X-Amz-SignedHeaders", "X-Amz-Signature",
                              "X-Amz-Security-Token"};
  return names.count(name) != 0;
}

QueryForm formOf(RequestTarget& t, bool s3) {
  static const Names objectListing = {"list-type",   "prefix",        "delimiter",
                                      "max-keys",    "marker",        "continuation-token",
                                      "start-after", "encoding-type", "fetch-owner"};
  static const Names uploadListing = {"prefix",           "delimiter",   "key-marker",
                                      "upload-id-marker", "max-uploads", "encoding-type"};
  Names names;
  bool duplicate = false;
  std::map<std::string, std::string> all;
  for (std::size_t pos = 0; !t.rawQuery.empty() && pos <= t.rawQuery.size();) {
    auto amp = t.rawQuery.find('&', pos);
    if (amp == std::string::npos) amp = t.rawQuery.size();
    const std::string item = t.rawQuery.substr(pos, amp - pos);
    const auto eq = item.find('=');
    const std::string name = item.substr(0, eq);
    duplicate |= !names.insert(name).second;
    all[name] = eq == std::string::npos ? std::string() : percentDecode(item.substr(eq + 1));
    if (subresources().count(name) != 0) {
      if (!t.signedQuery.empty()) t.signedQuery += '&';
      t.signedQuery += item;
    }
    pos = amp + 1;
  }
  if (duplicate) return QueryForm::Unknown;
  const bool v2 = names == Names{"VOKAccessKeyId", "Expires", "Signature"} ||
                  names == Names{"AWSAccessKeyId", "Expires", "Signature"};
  const bool v4 = names.count("X-Amz-Algorithm") != 0 || names.count("X-Amz-Credential") != 0 ||
                  names.count("X-Amz-Signature") != 0;
  if (v2 || v4) {
    t.querySignature = v2 ? QuerySignature::V2 : QuerySignature::V4;
    for (auto it = all.begin(); it != all.end();) {
      if (v2 || isV4AuthParam(it->first)) {
        names.erase(it->first);
        t.authParams.insert(all.extract(it++));
      } else {
        ++it;
      }
    }
  }
  t.params = std::move(all);
  if (names.empty()) return QueryForm::None;
  if (names.count("uploads") != 0 && t.params["uploads"].empty() &&
      allIn(names, uploadListing, "uploads")) {
    return QueryForm::Uploads;
  }
  if (names == Names{"partNumber", "uploadId"}) return QueryForm::Part;
  if (names == Names{"uploadId"}) return QueryForm::UploadId;
  if (allIn(names, objectListing)) return QueryForm::ListObjects;
  if (!s3) return QueryForm::Unknown;
  static const Names partListing = {"uploadId", "part-number-marker", "max-parts", "encoding-type"};
  if (names.count("uploadId") != 0 && allIn(names, partListing)) return QueryForm::ListParts;
  if (names == Names{"location"} && t.params["location"].empty()) return QueryForm::Location;
  if (names == Names{"delete"} && t.params["delete"].empty()) return QueryForm::Delete;
  if (names == Names{"versioning"} && t.params["versioning"].empty()) return QueryForm::Versioning;
  if (names == Names{"tagging"} && t.params["tagging"].empty()) return QueryForm::Tagging;
  return QueryForm::Unknown;
}

}  // namespace

std::string RequestTarget::param(const std::string& name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string RequestTarget::authParam(const std::string& name) const {
  const auto it = authParams.find(name);
  return it == authParams.end() ? std::string() : it->second;
}

std::variant<RequestTarget, TargetError> parseRequestTarget(std::string host,
                                                            const std::string& target,
                                                            const std::string& endpointHost,
                                                            ServiceProfile profile) {
  const bool s3 = profile == ServiceProfile::S3;
  RequestTarget t;
  if (const auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (target.empty() || target[0] != '/') {
    return TargetError{400, "InvalidURI", "The request target must start with /.", {}};
  }
  const auto qpos = target.find('?');
  t.hasQuery = qpos != std::string::npos;
  const std::string path = target.substr(0, qpos);
  const std::string suffix = "." + endpointHost;
  const bool virtualHost = iequalsSuffix(host, suffix) && host.size() > suffix.size();
  // S3's V2 signs a path-style bucket as sent, "/BUCKET" or "/BUCKET/".
  bool bareBucket = false;
  if (lowerAscii(host) == lowerAscii(endpointHost) || (s3 && !virtualHost)) {
    // Path style: /BUCKET/KEY
    const auto slash = path.find('/', 1);
    bareBucket = s3 && slash == std::string::npos;
    t.bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    t.rawKey = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  } else if (virtualHost) {
    // Virtual-host style: BUCKET.endpoint/KEY
    t.bucket = host.substr(0, host.size() - suffix.size());
    t.rawKey = path.substr(1);
  } else {
    return TargetError{400,
                       "InvalidHost",
                       "The Host header must be " + endpointHost +
                           " or a bucket name followed by ." + endpointHost + ".",
                       {}};
  }
  const bool service = s3 && t.bucket.empty() && t.rawKey.empty();
  if ((t.bucket.empty() && !service) ||
      !std::all_of(t.bucket.begin(), t.bucket.end(), [s3](unsigned char ch) {
        return std::isalnum(ch) || ch == '-' || ch == '_' || (s3 && ch == '.');
      })) {
    return TargetError{400, "InvalidBucketName", "The bucket name is not valid.", {}};
  }
  t.rawQuery = t.hasQuery ? target.substr(qpos + 1) : std::string();
  // Decoded once, so "%2F" is a slash in the key and "%252F" the text "%2F";
  // nothing else is changed ("a//b" and "../x" stay as they are).
  t.key = percentDecode(t.rawKey);
  t.resource = service ? "/" : bareBucket ? "/" + t.bucket : "/" + t.bucket + "/" + t.rawKey;
  t.query = formOf(t, s3);
  if (t.query == QueryForm::Unknown && s3) {
    // What S3 answers a request for a feature it does not offer there.
    return TargetError{501, "NotImplemented",
                       "A header or query you provided implies functionality that is not "
                       "implemented: " +
                           t.rawQuery,
                       t.resource};
  }
  if (t.query == QueryForm::Unknown) {
    return TargetError{400, "InvalidArgument", "Unsupported query: " + t.rawQuery, t.resource};
  }
  return t;
}

}  // namespace vok::emulator
