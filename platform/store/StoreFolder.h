// The folder of a progress store must be the user's own. Whoever else may
// write there can plant a link under the name of the store, of its lock
// file or of their companions, and the next upload or download would create
// or write the file it points to with the user's rights.
#pragma once

#include <string>

#include "vok/VOKTypes.h"

namespace vok::platform {

// nullptr when the folder that holds `storePath` is missing (the store says
// so, or makes it), or is a folder of this user's (or root's) that neither
// group nor others may write. Otherwise an error of VOK_STORE_ERROR_DOMAIN
// (SQLITE_CANTOPEN) that names the folder and what to do about it, with the
// store's path under "Path".
VOKErrorPtr checkStoreFolder(const std::string& storePath);

}  // namespace vok::platform
