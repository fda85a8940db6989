#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vok::emulator {

// One page of a listing, as S3-style stores page them: names in ascending
// byte order, only those under a prefix; with a delimiter, the names that
// hold it after the prefix are rolled up into one common prefix each (up to
// and including the delimiter); names and common prefixes count alike
// towards the page size.
struct ListingPage {
  struct Item {
    std::size_t index = 0;     // into the names, for a name
    std::string commonPrefix;  // for a common prefix
    bool isPrefix = false;
  };
  std::vector<Item> items;
  bool truncated = false;  // more items follow the page

  // What the next page starts after: the last name or common prefix.
  std::string last(const std::vector<std::string_view>& names) const {
    if (items.empty()) return {};
    return items.back().isPrefix ? items.back().commonPrefix
                                 : std::string(names[items.back().index]);
  }

  // Pages names from index first on. A common prefix that sorts at or
  // before `after` (where the listing starts) was shown on an earlier page
  // and is not shown again.
  static ListingPage of(const std::vector<std::string_view>& names, std::size_t first,
                        const std::string& prefix, const std::string& delimiter, std::size_t max,
                        const std::string& after);
};

// The page size a listing may ask for, and what it gets when it asks none.
inline constexpr std::size_t kMaxListingPage = 1000;

}  // namespace vok::emulator
