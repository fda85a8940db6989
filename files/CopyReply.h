// Reading the replies of a copy: CopyObjectResult, CopyPartResult and
// CompleteMultipartUploadResult, each of which must name the ETag. S3 may
// answer a copy or a completion with status 200 and an Error document (the
// failure came after the reply began): that is a failure too, a service
// error with code 200 and the document's details.
#pragma once

#include <optional>
#include <string>

#include "vok/VOKTypes.h"

namespace vok::files {

// The ETag of a reply whose root element is `root`, quoted as in an ETag
// header (some stores write it bare; some leave a completion's empty);
// nullopt and the error otherwise (VOK_CLIENT_ERROR_BAD_REPLY for a reply
// that is not one).
std::optional<std::string> readCopyETag(const VOKBufferPtr& body, const std::string& root,
                                        VOKErrorPtr& error);

}  // namespace vok::files
