#include "platform/http/RequestCheck.h"

#include <curl/curl.h>

#include <cstdio>
#include <string_view>

#include "platform/http/TransportError.h"
#include "types/HeaderName.h"

namespace vok::platform {

namespace {

using vok::types::headerNameEquals;
using vok::types::isToken;

// A header name for an error message: bytes that could break a log line are
// shown as \xNN.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

VOKErrorPtr checkURL(const std::string& url) {
  if (url.empty()) return makeTransportError(CURLE_URL_MALFORMAT, "the URL is empty");
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    const char* what = nullptr;
    if (c == ' ') {
      what = "a blank";
    } else if (c < 0x20 || c == 0x7f) {
      what = "a control character";
    } else if (c >= 0x80) {
      what = "a non-ASCII byte";
    } else if (c == '#') {
      // The fragment would not be sent, so the service would see another key
      // than the one the request was signed for.
      what = "a '#'";
    }
    if (what != nullptr) {
      return makeTransportError(CURLE_URL_MALFORMAT, std::string("the URL holds ") + what +
                                                         " at offset " + std::to_string(i) +
                                                         " and is not sent");
    }
  }
  // libcurl parses the URL once, as the transfer starts, and fails it before
  // anything is sent when the URL does not parse. The scheme is checked
  // here: without one libcurl would guess "http://".
  const auto separator = url.find("://");
  const std::string_view scheme = separator == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(url).substr(0, separator);
  const bool hasScheme = !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  });
  if (!hasScheme) return makeTransportError(CURLE_URL_MALFORMAT, "the URL has no scheme", url);
  if (!headerNameEquals(scheme, "http") && !headerNameEquals(scheme, "https")) {
    return makeTransportError(CURLE_UNSUPPORTED_PROTOCOL, "only http:// and https:// URLs are sent",
                              url);
  }
  return nullptr;
}

VOKErrorPtr checkHeaders(const VOKURLRequest& request) {
  if (!isToken(request.HTTPMethod())) {
    return makeTransportError(
        CURLE_BAD_FUNCTION_ARGUMENT,
        "the method \"" + printable(request.HTTPMethod()) + "\" is not a valid HTTP method");
  }
  for (const auto& [name, value] : request.headers()) {
    if (!isToken(name)) {
      return makeTransportError(
          CURLE_BAD_FUNCTION_ARGUMENT,
          "the header name \"" + printable(name) + "\" is not a valid field name and is not sent");
    }
    // The value itself is never quoted: it may be an Authorization value.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return makeTransportError(
          CURLE_BAD_FUNCTION_ARGUMENT,
          "the value of header \"" + name + "\" holds a CR, LF or NUL and is not sent");
    }
  }
  return nullptr;
}

}  // namespace vok::platform
