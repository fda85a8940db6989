#pragma once

#include <httplib.h>

#include <string>

#include "emulator/EmulatorOptions.h"

namespace vok::emulator {

// Names the request in the reply as the profile's clients look for it:
// x-vok-request-id, or S3's x-amz-request-id with its x-amz-id-2.
void stampRequestId(httplib::Response& res, const std::string& id, ServiceProfile profile);
// The same as raw header lines, each ending in CRLF.
std::string requestIdLines(const std::string& id, ServiceProfile profile);
// Whether the reply names its request already.
bool hasRequestId(const httplib::Response& res);

}  // namespace vok::emulator
