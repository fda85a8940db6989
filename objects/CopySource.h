// The copy source of a copy: a service header naming "/BUCKET/KEY", under
// the name the client's service profile gives it.
#pragma once

#include <string>

#include "vok/VOKClient.h"
#include "vok/VOKTypes.h"

namespace vok::objects {

// "x-vok-copy-source" or "x-amz-copy-source".
const char* copySourceHeader(VOKServiceProfile profile);
// Whether `name` is a copy-source header of any profile.
bool isCopySourceHeader(const std::string& name);
// Replaces any copy source in `meta` by the one of `bucket` and `key`.
void setCopySource(VOKStringMap& meta, VOKServiceProfile profile, const std::string& bucket,
                   const std::string& key);

}  // namespace vok::objects
