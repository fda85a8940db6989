#include "ErrorText.h"

#include <algorithm>
#include <cerrno>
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

std::string serviceCode(const VOKError& error) {
  std::string code = detail(error, "Code");
  if (code.empty()) code = detail(error, ERROR_CODE);
  return code == std::to_string(error.code()) ? std::string() : code;
}

bool refusedCredentials(const VOKError& error) {
  if (error.domain() != VOK_SERVICE_ERROR_DOMAIN) return false;
  const std::string code = serviceCode(error);
  if (error.code() == 403) {
    // A clock that is off, or an archived object, is no matter of credentials.
    return code != "RequestTimeTooSkewed" && code != "InvalidObjectState";
  }
  static constexpr const char* kTokenCodes[] = {"ExpiredToken", "InvalidToken",
                                                "TokenRefreshRequired", "InvalidAccessKeyId"};
  return std::any_of(std::begin(kTokenCodes), std::end(kTokenCodes),
                     [&](const char* known) { return code == known; });
}

bool rerunCanPass(const VOKError& error) {
  const std::int64_t code = error.code();
  if (error.domain() == VOK_TRANSPORT_ERROR_DOMAIN) return true;
  if (error.domain() == VOK_SERVICE_ERROR_DOMAIN) {
    const std::string name = serviceCode(error);
    return code >= 500 || code == 408 || code == 429 || name == "RequestTimeout" ||
           name == "SlowDown";
  }
  if (error.domain() == VOK_STORE_ERROR_DOMAIN) {
    // SQLITE_BUSY and SQLITE_LOCKED, under any extended code.
    return (code & 0xff) == 5 || (code & 0xff) == 6;
  }
  if (error.domain() == VOK_FILE_ERROR_DOMAIN) return code == ENOSPC || code == EDQUOT;
  // A reply cut short or without what it needed may come whole next time.
  return error.domain() == VOK_CLIENT_ERROR_DOMAIN && code == VOK_CLIENT_ERROR_BAD_REPLY;
}

bool keptForNextRun(const VOKError& error) { return error.details().count("Resume") != 0; }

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
      if (name != ERROR_MESSAGE && name != "Resume" && value.find('/') != std::string::npos &&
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

// `error` with the path a writer was handed, `from`, told as `to`.
VOKErrorPtr told(const VOKErrorPtr& error, const std::string& from, const std::string& to) {
  if (!error || from == to) return error;
  VOKStringMap details = error->details();
  for (auto& [name, value] : details) {
    for (auto at = value.find(from); at != std::string::npos;
         at = value.find(from, at + to.size())) {
      value.replace(at, from.size(), to);
    }
  }
  return std::make_shared<VOKError>(error->domain(), error->code(), std::move(details));
}

}  // namespace vok::tools
