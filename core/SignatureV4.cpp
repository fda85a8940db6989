#include "core/SignatureV4.h"

#include <algorithm>
#include <cstdio>

#include "core/PercentEncoding.h"
#include "platform/system/Crypto.h"
#include "vok/VOKConstants.h"

namespace vok::core {

const char* const kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char* const kUnsignedPayload = "UNSIGNED-PAYLOAD";
const char* const kAmzDateHeader = "x-amz-date";
const char* const kAmzContentSha256Header = "x-amz-content-sha256";
const char* const kAmzSecurityTokenHeader = "x-amz-security-token";

namespace {

constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as it is, as
// stores read it.
std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexDigit(text[i + 1]);
      const int low = hexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Leading and trailing blanks dropped, each inner run of them made one space.
std::string headerValue(std::string_view value) {
  std::string out;
  bool blank = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

bool isSignedHeader(const std::string& lowerName, bool emptyValue) {
  if (lowerName == "host" || lowerName == "content-md5" || lowerName == "range") return true;
  // An empty Content-Type is not sent under V4 (see buildRequest); one that
  // is, is signed.
  if (lowerName == "content-type") return !emptyValue;
  return lowerName.starts_with("x-amz-");
}

std::string sha256Hex(const std::string& text) {
  const auto digest = vok::platform::sha256(text.data(), text.size());
  return vok::platform::hex(digest.data(), digest.size());
}

}  // namespace

std::string V4Credential::scope(const std::string& day) const {
  return day + "/" + region + "/" + service + "/aws4_request";
}

std::string amzDate(std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{seconds - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02ld%02ld%02ldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

std::string v4Encode(std::string_view text, bool keepSlash) {
  return percentEncode(
      text, [keepSlash](unsigned char c) { return isUnreserved(c) || (keepSlash && c == '/'); });
}

std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  return v4Encode(percentDecode(path), true);
}

std::string canonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> parameters;
  while (!query.empty()) {
    const std::size_t amp = std::min(query.find('&'), query.size());
    const std::string_view item = query.substr(0, amp);
    query.remove_prefix(std::min(amp + 1, query.size()));
    if (item.empty()) continue;
    const std::size_t eq = std::min(item.find('='), item.size());
    const std::string_view value = eq < item.size() ? item.substr(eq + 1) : std::string_view();
    parameters.emplace_back(v4Encode(percentDecode(item.substr(0, eq)), false),
                            v4Encode(percentDecode(value), false));
  }
  std::sort(parameters.begin(), parameters.end());
  std::string out;
  for (const auto& [name, value] : parameters) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

CanonicalRequest canonicalRequest(const std::string& method, std::string_view path,
                                  std::string_view query, const HeaderLines& headers,
                                  const std::string& payloadHash) {
  HeaderLines lines;
  lines.reserve(headers.size());
  for (const auto& [name, value] : headers) lines.emplace_back(lowerCase(name), headerValue(value));
  std::sort(lines.begin(), lines.end());

  CanonicalRequest out;
  out.text = method + "\n" + canonicalPath(path) + "\n" + canonicalQuery(query) + "\n";
  for (const auto& [name, value] : lines) {
    out.text.append(name).append(":").append(value).append("\n");
    if (!out.signedHeaders.empty()) out.signedHeaders += ';';
    out.signedHeaders += name;
  }
  out.text += "\n" + out.signedHeaders + "\n" + payloadHash;
  return out;
}

CanonicalRequest canonicalRequest(const VOKURLRequest& request) {
  HeaderLines signedLines;
  std::string payloadHash = kUnsignedPayload;
  for (const auto& [name, value] : request.headers()) {
    const std::string lower = lowerCase(name);
    if (lower == kAmzContentSha256Header) payloadHash = value;
    if (isSignedHeader(lower, value.empty())) signedLines.emplace_back(lower, value);
  }
  const URLPieces url = splitURL(request.URL());
  return canonicalRequest(request.HTTPMethod(), url.path, url.query, signedLines, payloadHash);
}

std::string stringToSign(const std::string& amzDate, const std::string& scope,
                         const std::string& canonicalRequest) {
  return std::string(kAlgorithm) + "\n" + amzDate + "\n" + scope + "\n" +
         sha256Hex(canonicalRequest);
}

void signV4(VOKURLRequest& request, const V4Credential& credential,
            std::chrono::system_clock::time_point when) {
  const std::string date = amzDate(when);
  request.setValue(date, kAmzDateHeader);
  const CanonicalRequest canonical = canonicalRequest(request);
  const std::string scope = credential.scope(date.substr(0, 8));
  const std::string signature =
      credential.signer ? credential.signer(stringToSign(date, scope, canonical.text), scope) : "";
  request.setValue(std::string(kAlgorithm) + " Credential=" + credential.accessKeyId + "/" + scope +
                       ",SignedHeaders=" + canonical.signedHeaders + ",Signature=" + signature,
                   HTTP_HEADER_FIELD_AUTH);
}

URLPieces splitURL(std::string_view url) {
  URLPieces pieces;
  const std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  const std::size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  const std::size_t slash = std::min(rest.find_first_of("/?"), rest.size());
  pieces.authority = rest.substr(0, slash);
  rest.remove_prefix(slash);
  const std::size_t question = std::min(rest.find('?'), rest.size());
  pieces.path = rest.substr(0, question);
  if (question < rest.size()) pieces.query = rest.substr(question + 1);
  return pieces;
}

}  // namespace vok::core
