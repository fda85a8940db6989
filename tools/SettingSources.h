// Where each global setting comes from. First wins:
//   1. a flag;
//   2. the profile that --profile names: its section of vok's config file,
//      else (under the S3-style profile) of the shared files of S3 tools;
//   3. VOK_HOST, VOK_ACCESS_KEY_ID, VOK_SECRET_ACCESS_KEY;
//   4. (under the S3-style profile) AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
//      AWS_SESSION_TOKEN, AWS_REGION or AWS_DEFAULT_REGION, AWS_ENDPOINT_URL;
//   5. the default sections: without --profile, vok's [default] (or the
//      profile VOK_PROFILE names, which may also be one of the shared files'),
//      then, under the S3-style profile, the shared files' [default] (or
//      AWS_PROFILE's);
//   6. built-in defaults: localhost:9000, us-east-1, V4 signatures under the
//      S3-style profile and V2 under vok's.
// The service profile itself comes from a flag or vok's config file, since
// it decides whether the AWS sources count at all. A session token is taken
// only from the place the secret came from: it belongs to that key pair.
#pragma once

#include <functional>
#include <string>

#include "CommandLine.h"

namespace vok::tools {

// Fills `options` in from the places above; `given(flag)` says whether a
// flag ("--host") was on the command line. Throws UsageError, naming the
// place and never a value that may be a secret, for a profile named but in
// no file, a file that cannot be used, half a key pair in one place of the
// AWS sources, and a value that is no value of its setting.
void resolveSettings(const std::function<bool(const std::string& flag)>& given,
                     GlobalOptions& options);

}  // namespace vok::tools
