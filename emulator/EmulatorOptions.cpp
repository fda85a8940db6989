/*
 * Converts bucket access levels to and from text; both functions must list the same names for a
 * level to survive the round trip.
 */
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

}  // namespace vok::emulator
