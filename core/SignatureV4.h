// Signature Version 4 (AWS4-HMAC-SHA256) of a request record as it stands:
// the canonical request from its method, URL and headers, the string to
// sign with its scope, and the Authorization header or signed URL made of
// the application's signature. Everything is read back from the record
// (the path and query as sent, the headers as set), so that a record signed
// again before a repeat send is signed over exactly what goes out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::core {

// The SHA-256 of no bytes, in lower-case hex.
extern const char* const kEmptyPayloadHash;
// The payload hash that leaves the body out of the signature.
extern const char* const kUnsignedPayload;
extern const char* const kAmzDateHeader;           // "x-amz-date"
extern const char* const kAmzContentSha256Header;  // "x-amz-content-sha256"
extern const char* const kAmzSecurityTokenHeader;  // "x-amz-security-token"

// What signs under V4: the application's signer and the credential's parts.
struct V4Credential {
  V4SignerCallback signer;
  std::string accessKeyId;
  std::string region;
  std::string service;

  // "DAY/REGION/SERVICE/aws4_request"
  std::string scope(const std::string& day) const;
};

// "20130524T000000Z" (UTC, whatever the process time zone).
std::string amzDate(std::chrono::system_clock::time_point when);

// V4's encoding: every byte but A-Z a-z 0-9 "-" "." "_" "~" (and "/" when
// `keepSlash`) as upper-case "%XX".
std::string v4Encode(std::string_view text, bool keepSlash);
// A path as V4 signs it: decoded once ("%XX"), then V4-encoded, "/" kept.
std::string canonicalPath(std::string_view path);
// A query (without "?") as V4 signs it: every parameter's name and value
// decoded once and V4-encoded, "name=" for a parameter without value,
// sorted by name, then value, joined by "&".
std::string canonicalQuery(std::string_view query);

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct CanonicalRequest {
  std::string text;
  // "host;x-amz-content-sha256;x-amz-date"
  std::string signedHeaders;
};
// From its parts: `headers` are those signed, in any order and letter case;
// their names are lower-cased and sorted, their values trimmed and inner
// runs of blanks made one.
CanonicalRequest canonicalRequest(const std::string& method, std::string_view path,
                                  std::string_view query, const HeaderLines& headers,
                                  const std::string& payloadHash);
// Of a record: its method, the path and query of its URL, the headers V4
// signs of those it holds (Host, every x-amz-*, Content-Md5, Content-Type,
// Range) and the payload hash of its x-amz-content-sha256.
CanonicalRequest canonicalRequest(const VOKURLRequest& request);

// "AWS4-HMAC-SHA256\nDATE\nSCOPE\n" and the SHA-256 of the canonical request.
std::string stringToSign(const std::string& amzDate, const std::string& scope,
                         const std::string& canonicalRequest);

// The record signed as at `when`: x-amz-date set, then Authorization
// "AWS4-HMAC-SHA256 Credential=ID/SCOPE,SignedHeaders=...,Signature=..." from
// the signer's answer (on the calling thread).
void signV4(VOKURLRequest& request, const V4Credential& credential,
            std::chrono::system_clock::time_point when);

// Splits "SCHEME://AUTHORITY/PATH?QUERY" into its authority, path and query
// (without "?"); the pieces are empty when absent.
struct URLPieces {
  std::string_view authority;
  std::string_view path;
  std::string_view query;
};
URLPieces splitURL(std::string_view url);

}  // namespace vok::core
