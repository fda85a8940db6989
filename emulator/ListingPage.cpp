/*
 * Builds a page in a single pass over the sorted names, rolling up those that hold the delimiter.
 */
#include "emulator/ListingPage.h"

namespace vok::emulator {

ListingPage ListingPage::of(const std::vector<std::string_view>& names, std::size_t first,
                            const std::string& prefix, const std::string& delimiter,
                            std::size_t max, const std::string& after) {
  ListingPage page;
  if (max == 0) return page;  // an empty page, and nothing said of what follows
  std::string lastPrefix;
  for (std::size_t i = first; i < names.size(); ++i) {
    const std::string_view name = names[i];
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    Item item;
    item.index = i;
    if (!delimiter.empty()) {
      const auto at = name.find(delimiter, prefix.size());
      if (at != std::string_view::npos) {
        item.isPrefix = true;
        item.commonPrefix = std::string(name.substr(0, at + delimiter.size()));
        // Sorting puts equal common prefixes side by side, so comparing with the last one is
        // enough.
        if (item.commonPrefix == lastPrefix || (!after.empty() && item.commonPrefix <= after)) {
          continue;
        }
      }
    }
    // Tested only once a further item is found: with max 1, a/1 and a/2 rolled up to a/ are a
    // complete page, while a following b truncates it.
    if (page.items.size() == max) {
      page.truncated = true;
      break;
    }
    if (item.isPrefix) lastPrefix = item.commonPrefix;
    page.items.push_back(std::move(item));
  }
  return page;
}

}  // namespace vok::emulator
