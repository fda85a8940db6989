#include "emulator/EmulatorOptions.h"

namespace vok::emulator {

// Matches exactly: "Public-Read" or an empty string gives nullopt.
std::optional<BucketAccess> parseBucketAccess(const std::string& text) {
  if (text == "private") return BucketAccess::Private;
  if (text == "public-read") return BucketAccess::PublicRead;
  if (text == "public-read-write") return BucketAccess::PublicReadWrite;
  return std::nullopt;
}

const char* bucketAccessName(BucketAccess access) {
  switch (access) {
    case BucketAccess::Private:
      return "private";
    case BucketAccess::PublicRead:
      return "public-read";
    case BucketAccess::PublicReadWrite:
      return "public-read-write";
  }
  return "private";
}

std::optional<SignatureCheck> parseSignatureCheck(const std::string& text) {
  if (text == "any") return SignatureCheck::Any;
  if (text == "v2") return SignatureCheck::V2;
  if (text == "v4") return SignatureCheck::V4;
  return std::nullopt;
}

const char* signatureCheckName(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::Any:
      return "any";
    case SignatureCheck::V2:
      return "v2";
    case SignatureCheck::V4:
      return "v4";
  }
  return "any";
}

std::optional<ServiceProfile> parseServiceProfile(const std::string& text) {
  if (text == "vok") return ServiceProfile::Vok;
  if (text == "s3") return ServiceProfile::S3;
  return std::nullopt;
}

const char* serviceProfileName(ServiceProfile profile) {
  return profile == ServiceProfile::S3 ? "s3" : "vok";
}

}  // namespace vok::emulator
