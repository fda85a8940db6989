// Reading listing replies: the ListBucketResult of an object listing and the
// ListMultipartUploadsResult of an upload listing, keys URL-decoded; and the
// ListAllMyBucketsResult of the bucket list and the DeleteResult of a batch
// delete, names as they stand. A body
// that is not such a document, or lacks what a page needs (IsTruncated, a
// Key per entry, a number per Size, the next marker of a truncated page),
// gives a VOK_CLIENT_ERROR_BAD_REPLY error and no page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok/VOKBucketAdmin.h"
#include "vok/VOKListing.h"
#include "vok/VOKTypes.h"

namespace vok::objects {

std::optional<VOKListPage> readObjectListing(const VOKBufferPtr& body, VOKErrorPtr& error);
std::optional<VOKUploadPage> readUploadListing(const VOKBufferPtr& body, VOKErrorPtr& error);
std::optional<std::vector<VOKBucketEntry>> readBucketListing(const VOKBufferPtr& body,
                                                             VOKErrorPtr& error);
// The keys deleted and the keys failed, as the reply names them.
std::optional<VOKDeleteResult> readDeleteResult(const VOKBufferPtr& body, VOKErrorPtr& error);

// "%XX" to its byte and "+" to a blank, as encoding-type=url writes them;
// nullopt for a "%" not followed by two hex digits.
std::optional<std::string> decodeListedText(std::string_view text);

}  // namespace vok::objects
