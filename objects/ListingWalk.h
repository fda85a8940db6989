// Holds a walk over listing pages to progress. A store that hands out
// continuation tokens that cycle, or fresh tokens with the same names, would
// otherwise keep a walk going for ever. A page is admitted when its token
// (the continuation token, or the key and upload id markers) is none the
// walk has had before, and each of its names (keys and common prefixes)
// sorts by bytes after the last name of the pages before it; in the
// uploads listing an upload of that same last key may follow when its id
// is new to that key, since uploads of one key come in the order they
// began. A truncated page may hold nothing (some stores end a page at a
// time limit), but no more than kMaxEmptyPages of them in a row.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vok/VOKListing.h"
#include "vok/VOKTypes.h"

namespace vok::objects {

class ListingWalk {
 public:
  static constexpr int kMaxEmptyPages = 100;

  // A walk whose first page is asked for with `options`: the token it is
  // asked with counts as one the walk has had.
  explicit ListingWalk(const VOKListOptions& options);
  explicit ListingWalk(const VOKUploadListOptions& options);

  // nullptr when `page`, the next page of the walk, moves it on; otherwise a
  // VOK_CLIENT_ERROR_BAD_REPLY error that says why, and the walk must end.
  VOKErrorPtr admit(const VOKListPage& page);
  VOKErrorPtr admit(const VOKUploadPage& page);

 private:
  // A name of a page and, for an upload, its id (empty for keys and common
  // prefixes).
  using Item = std::pair<std::string_view, std::string_view>;

  VOKErrorPtr step(const std::vector<Item>& items, bool truncated, const std::string& token);
  static std::string uploadToken(const std::string& keyMarker, const std::string& uploadIdMarker);

  std::unordered_set<std::string> tokens_;
  std::uint64_t pages_ = 0;
  int emptyInARow_ = 0;
  // The greatest name listed so far, and the ids listed under it ("" for
  // the name itself, as a key or common prefix).
  std::optional<std::string> last_;
  std::set<std::string, std::less<>> idsOfLast_;
};

}  // namespace vok::objects
