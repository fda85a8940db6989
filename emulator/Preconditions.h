#pragma once

#include <string>
#include <string_view>

#include "emulator/HTTPDate.h"
#include "emulator/ServiceCall.h"

namespace vok::emulator {

// The conditional headers of a GET or HEAD (If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since) or of a copy's source (the same
// under x-amz-copy-source-), judged against an object as S3 does: If-Match
// holding makes If-Unmodified-Since moot, If-None-Match failing to match
// makes If-Modified-Since moot; a date that does not parse, or lies in the
// future, is ignored.
struct Precondition {
  enum Outcome { Proceed, NotModified, Failed } outcome = Proceed;
  std::string condition;  // the header that decided, for Failed

  static Precondition judge(const ServiceCall& c, std::string_view etag, SysSeconds lastModified,
                            SysSeconds now, bool copySource);
};

// An If-Match list ("*", or entity tags, quoted or bare, separated by
// commas) against an object's tag; weak tags match only when weak is.
bool entityTagListHolds(std::string_view list, std::string_view etag, bool weak);

}  // namespace vok::emulator
