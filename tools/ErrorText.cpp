#include "ErrorText.h"

#include <iostream>

#include "CommandLine.h"
#include "TerminalText.h"
#include "vok/VOKConstants.h"

namespace vok::tools {

namespace {

std::string detail(const VOKError& error, const char* name) {
  const auto it = error.details().find(name);
  return it == error.details().end() ? std::string() : it->second;
}

const char* reasonPhrase(std::int64_t status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// Line breaks become blanks (messages of several lines read as one); every
// other control character the service or a file name brings is escaped.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return printable(text);
}

}  // namespace

std::string describeError(const VOKError& error) {
  const std::string message = detail(error, ERROR_MESSAGE);
  if (error.domain() == VOK_SERVICE_ERROR_DOMAIN) {
    // The details are the error document's elements by name; a reply
    // without a body (HEAD) has only the status, in ErrorCode.
    const std::string status = std::to_string(error.code());
    std::string code = detail(error, "Code");
    if (code.empty()) code = detail(error, ERROR_CODE);
    std::string text = detail(error, "Message");
    if (text.empty() && code != status) text = message;
    if (code.empty() || code == status) {
      const std::string phrase = reasonPhrase(error.code());
      return "HTTP " + status + (phrase.empty() ? "" : " " + phrase) +
             (text.empty() ? "" : ": " + oneLine(text));
    }
    return oneLine(code + (text.empty() ? "" : ": " + text) + " (HTTP " + status + ")");
  }
  if (error.domain() == VOK_TRANSPORT_ERROR_DOMAIN) {
    return oneLine("transport error " + std::to_string(error.code()) + ": " +
                   (message.empty() ? error.description() : message));
  }
  if (error.domain() == VOK_STORE_ERROR_DOMAIN) {
    return oneLine("upload progress store: " + (message.empty() ? error.description() : message));
  }
  if (!message.empty()) {
    // File errors name their path in a detail of their own.
    for (const auto& [name, value] : error.details()) {
      if (name != ERROR_MESSAGE && value.find('/') != std::string::npos &&
          message.find(value) == std::string::npos) {
        return oneLine(value + ": " + message);
      }
    }
    return oneLine(message);
  }
  return oneLine(error.description());
}

int reportFailure(const std::string& what, const VOKErrorPtr& error, const std::string& hint) {
  std::cerr << "vok: " << printable(what) << ": "
            << (error ? describeError(*error) : std::string("failed without an error"))
            << (hint.empty() ? "" : "; " + hint) << "\n";
  return kExitFailure;
}

}  // namespace vok::tools
