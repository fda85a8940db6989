#include "objects/ListingWalk.h"

#include "core/RequestTarget.h"
#include "vok/VOKConstants.h"

namespace vok::objects {
namespace {

// A name as an error message quotes it: long ones cut short.
std::string quoted(std::string_view name) {
  constexpr std::size_t kShown = 64;
  if (name.size() <= kShown) return "\"" + std::string(name) + "\"";
  return "\"" + std::string(name.substr(0, kShown)) + "...\"";
}

VOKErrorPtr stuck(std::uint64_t page, const std::string& why) {
  return vok::core::makeClientError(
      VOK_CLIENT_ERROR_BAD_REPLY,
      "the listing does not move on: page " + std::to_string(page) + " " + why);
}

}  // namespace

ListingWalk::ListingWalk(const VOKListOptions& options) {
  if (!options.continuationToken.empty()) tokens_.insert(options.continuationToken);
}

ListingWalk::ListingWalk(const VOKUploadListOptions& options) {
  if (!options.keyMarker.empty() || !options.uploadIdMarker.empty()) {
    tokens_.insert(uploadToken(options.keyMarker, options.uploadIdMarker));
  }
}

std::string ListingWalk::uploadToken(const std::string& keyMarker,
                                     const std::string& uploadIdMarker) {
  // The length first, so that no two pairs make the same text.
  return std::to_string(keyMarker.size()) + ":" + keyMarker + uploadIdMarker;
}

VOKErrorPtr ListingWalk::admit(const VOKListPage& page) {
  std::vector<Item> items;
  items.reserve(page.entries.size() + page.commonPrefixes.size());
  for (const auto& entry : page.entries) items.emplace_back(entry.key, std::string_view());
  for (const auto& prefix : page.commonPrefixes) items.emplace_back(prefix, std::string_view());
  return step(items, page.isTruncated, page.nextContinuationToken);
}

VOKErrorPtr ListingWalk::admit(const VOKUploadPage& page) {
  std::vector<Item> items;
  items.reserve(page.uploads.size() + page.commonPrefixes.size());
  for (const auto& upload : page.uploads) items.emplace_back(upload.key, upload.uploadId);
  for (const auto& prefix : page.commonPrefixes) items.emplace_back(prefix, std::string_view());
  return step(items, page.isTruncated,
              page.isTruncated ? uploadToken(page.nextKeyMarker, page.nextUploadIdMarker) : "");
}

VOKErrorPtr ListingWalk::step(const std::vector<Item>& items, bool truncated,
                              const std::string& token) {
  const std::uint64_t number = ++pages_;
  if (!items.empty()) {
    emptyInARow_ = 0;
  } else if (truncated && ++emptyInARow_ > kMaxEmptyPages) {
    return stuck(number, "holds nothing and is truncated, as were the " +
                             std::to_string(kMaxEmptyPages) + " pages before it");
  }

  const Item* greatest = nullptr;
  for (const Item& item : items) {
    if (last_) {
      const int order = item.first.compare(*last_);
      if (order < 0 || (order == 0 && idsOfLast_.contains(item.second))) {
        return stuck(number, "lists " + quoted(item.first) + ", which does not come after " +
                                 quoted(*last_) + " of the pages before");
      }
    }
    if (greatest == nullptr || item.first > greatest->first) greatest = &item;
  }
  if (greatest != nullptr) {
    if (!last_ || greatest->first != *last_) {
      last_ = std::string(greatest->first);
      idsOfLast_.clear();
    }
    for (const Item& item : items) {
      if (item.first == *last_) idsOfLast_.emplace(item.second);
    }
  }

  if (truncated && !tokens_.insert(token).second) {
    return stuck(number, "hands out the token of an earlier page again");
  }
  return nullptr;
}

}  // namespace vok::objects
