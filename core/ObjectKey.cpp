#include "core/ObjectKey.h"

#include <algorithm>

#include "core/PercentEncoding.h"
#include "core/RequestTarget.h"
#include "vok/VOKConstants.h"

namespace vok::core {
namespace {

bool staysInPath(unsigned char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

VOKErrorPtr checkObjectKey(std::string_view key) {
  if (key.empty()) {
    return makeClientError(VOK_CLIENT_ERROR_INVALID_ARGUMENT,
                           "empty object key: it would name the bucket itself");
  }
  return nullptr;
}

std::string encodeObjectKey(std::string_view key) {
  // Most keys need nothing: one pass to see so.
  const bool plain = std::all_of(key.begin(), key.end(),
                                 [](char c) { return staysInPath(static_cast<unsigned char>(c)); });
  if (plain && key.find("/.") == std::string_view::npos && (key.empty() || key.front() != '.')) {
    return std::string(key);
  }
  std::string out;
  out.reserve(key.size());
  for (std::size_t begin = 0;;) {
    const std::size_t end = std::min(key.find('/', begin), key.size());
    const std::string_view segment = key.substr(begin, end - begin);
    // A "." or ".." segment would be removed by every client that resolves
    // dot segments, and a signed URL of it could never be fetched.
    if (segment == "." || segment == "..") {
      out += segment.size() == 1 ? "%2E" : "%2E%2E";
    } else {
      out += percentEncode(segment, staysInPath);
    }
    if (end == key.size()) break;
    out += '/';
    begin = end + 1;
  }
  return out;
}

}  // namespace vok::core
