#include "core/RequestTarget.h"

#include <string>

#include "vok/VOKConstants.h"

namespace vok::core {
namespace {

bool isLabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

bool isHostName(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!isLabelCharacter(c)) return false;
  }
  return true;
}

// "[" IPv6 "]", as URLs write an address literal.
bool isAddressLiteral(std::string_view host) {
  // Four characters is the length of "[::]". Between the brackets only the characters are checked,
  // not the address's structure.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  for (char c : host.substr(1, host.size() - 2)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

bool isPort(std::string_view port) {
  // Five digits at most keep the value at 99999 or below, so the sum cannot overflow before the
  // range check.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool isHostId(std::string_view hostId) {
  std::string_view host = hostId;
  const std::size_t close = hostId.rfind(']');
  const std::size_t colon = hostId.rfind(':');
  // A colon starts a port only when it follows the closing bracket, if there is one: "[::1]:8080"
  // splits into "[::1]" and "8080", while "[::1]" stays whole.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    if (!isPort(hostId.substr(colon + 1))) return false;
    host = hostId.substr(0, colon);
  }
  return isHostName(host) || isAddressLiteral(host);
}

}  // namespace

VOKErrorPtr makeClientError(std::int64_t code, std::string message) {
  return std::make_shared<VOKError>(VOK_CLIENT_ERROR_DOMAIN, code,
                                    VOKStringMap{{ERROR_MESSAGE, std::move(message)}});
}

// A bucket name is also a path segment in path-style URLs: "." and ".."
// (or any empty label) would move the request to another path.
bool isBucketName(std::string_view name) {
  // isHostName comes first because it refuses an empty name, for which front and back would be
  // undefined.
  return isHostName(name) && name.front() != '.' && name.back() != '.' &&
         name.find("..") == std::string_view::npos;
}

VOKErrorPtr checkRequestTarget(const VOKBucket::Fields& bucket) {
  const std::string_view bucketName = bucket.bucketName;
  const std::string_view hostId = bucket.vokHostId;
  if (!isBucketName(bucketName)) {
    return makeClientError(VOK_CLIENT_ERROR_INVALID_ARGUMENT,
                           "bucket name \"" + std::string(bucketName) +
                               R"(" is not a host label (letters, digits, "-", inner "."))");
  }
  return checkHostId(hostId);
}

VOKErrorPtr checkHostId(std::string_view hostId) {
  if (!isHostId(hostId)) {
    return makeClientError(VOK_CLIENT_ERROR_INVALID_ARGUMENT,
                           "host id \"" + std::string(hostId) + "\" is not a host or host:port");
  }
  return nullptr;
}

}  // namespace vok::core
