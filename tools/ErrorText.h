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

// The service's own name for the error ("NoSuchKey"), else "".
std::string serviceCode(const VOKError& error);

// Whether the service refused the request's credentials or what they may
// do: HTTP 403 (SignatureDoesNotMatch, AccessDenied, InvalidAccessKeyId, ...,
// or no error document at all) and the token errors of S3-style stores.
bool refusedCredentials(const VOKError& error);

// Whether the same command run again may get past `error`: the way to the
// service failed, the service was unwell or busy (5xx, 408, 429), the
// progress store was locked by another process, the disk was full. A request
// the service refused, or a file that changed, fails again the same way.
bool rerunCanPass(const VOKError& error);

// Whether a resumable transfer kept something for the next run: its error
// says so under "Resume" (which describeError leaves out; a hint says it).
bool keptForNextRun(const VOKError& error);

// Writes "vok: WHAT: <describeError>; HINT" (without "; HINT" when there
// is none) on one line of standard error and returns kExitFailure.
int reportFailure(const std::string& what, const VOKErrorPtr& error, const std::string& hint = {});

// `error` with the path a writer was handed, `from`, told as `to`.
VOKErrorPtr told(const VOKErrorPtr& error, const std::string& from, const std::string& to);

}  // namespace vok::tools
