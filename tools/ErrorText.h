// One line for a failure, for people: the service's error code and message,
// or what went wrong on the way there.
#pragma once

#include <string>

#include "vok/VOKTypes.h"

namespace vok::tools {

// "NoSuchKey: The specified key does not exist. (HTTP 404)" for a service
// error; "transport error 7: Could not connect ..." for a transport error;
// the message of the library's own and file errors. Never holds a line
// break or any other control character.
std::string describeError(const VOKError& error);

// Writes "vok: WHAT: <describeError>; HINT" (without "; HINT" when there
// is none) on one line of standard error and returns kExitFailure.
int reportFailure(const std::string& what, const VOKErrorPtr& error, const std::string& hint = {});

}  // namespace vok::tools
