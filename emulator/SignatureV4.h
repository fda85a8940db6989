#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/Authenticator.h"
#include "emulator/AwsChunked.h"
#include "emulator/HTTPDate.h"

namespace vok::emulator {

// Checks Signature Version 4, in the Authorization header and in the query
// of a signed URL, against the account's key pair and the emulator's
// region. Written from the published algorithm alone, so that it checks the
// client's signer rather than agreeing with it.
class SignatureV4 {
 public:
  using Verdict = Authenticator::Verdict;

  struct Request {
    std::string method;
    std::string target;                   // path and query exactly as received
    const HeaderList* headers = nullptr;  // as received
  };

  // What the service signed when it compared: returned with a signature
  // that does not match.
  struct Signed {
    std::string canonicalRequest;
    std::string stringToSign;
    std::string signature;  // lower-case hex
  };

  SignatureV4(std::string accessKeyId, std::string secret, std::string region);

  // "AWS4-HMAC-SHA256 Credential=ID/DATE/REGION/s3/aws4_request,
  // SignedHeaders=a;b,Signature=HEX", with x-amz-date (else Date) within
  // kAllowedSkew of now and x-amz-content-sha256 as the payload hash.
  // When it holds and seed is given, seed gets what the chunks of an
  // aws-chunked body are signed with.
  Verdict verifyHeader(std::string_view authorization, const Request& request, SysSeconds now,
                       AwsChunkedDecoder::Signing* seed = nullptr) const;
  // X-Amz-Algorithm, -Credential, -Date, -Expires, -SignedHeaders and
  // -Signature in the query; the payload is UNSIGNED-PAYLOAD.
  Verdict verifyQuery(const Request& request, SysSeconds now) const;

  // The pieces, as the published algorithm names them.
  // The path decoded once and re-encoded: every byte but A-Z a-z 0-9 - . _ ~
  // and / as %XX with upper-case digits.
  static std::string canonicalUri(std::string_view path);
  // Every parameter, name and value encoded like the path but "/" too, a
  // parameter without "=" as "name=", sorted by name then value; without
  // X-Amz-Signature when dropSignature.
  static std::string canonicalQuery(std::string_view rawQuery, bool dropSignature);
  // "name:value\n" for each signed name in order: the values of every
  // header of that name joined by ",", trimmed, inner runs of blanks as one.
  static std::string canonicalHeaders(const HeaderList& headers,
                                      const std::vector<std::string>& signedNames);
  static Signed sign(std::string_view secret, std::string_view method, std::string_view target,
                     const HeaderList& headers, const std::vector<std::string>& signedNames,
                     std::string_view payloadHash, std::string_view amzDate, std::string_view scope,
                     bool dropSignature);
  static std::string signingKey(std::string_view secret, std::string_view day,
                                std::string_view region, std::string_view service);

  static constexpr std::chrono::minutes kAllowedSkew{15};
  static constexpr long long kMaxExpires = 604800;  // seconds: seven days
  static constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
  static constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
  static constexpr std::string_view kEmptyPayload =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

 private:
  struct Credential {
    std::string accessKeyId, day, region, service;
  };
  // The credential's form, key id and scope; the error code is the form's
  // own (AuthorizationHeaderMalformed or AuthorizationQueryParametersError).
  std::optional<Verdict> checkCredential(const std::string& text, std::string_view amzDate,
                                         std::string_view errorCode, std::string_view prefix,
                                         Credential& out) const;
  // Host and every x-amz- header sent must be signed.
  static std::optional<Verdict> checkUnsigned(const HeaderList& headers,
                                              const std::vector<std::string>& signedNames);
  Verdict compare(std::string_view provided, const Request& request,
                  const std::vector<std::string>& signedNames, std::string_view payloadHash,
                  std::string_view amzDate, const Credential& credential, bool queryForm,
                  AwsChunkedDecoder::Signing* seed = nullptr) const;

  std::string accessKeyId_;
  std::string secret_;
  std::string region_;
};

}  // namespace vok::emulator
