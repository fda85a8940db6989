#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "emulator/RequestTarget.h"

namespace vok::emulator {

// The parameters every listing shares: prefix, delimiter, page size and
// encoding-type, and how names are shown in the result document.
struct ListingQuery {
  std::string prefix, delimiter;
  std::size_t max = 0;
  bool urlEncoded = false;

  // Reads them from the target, the page size from `maxName` (max-keys,
  // max-uploads); nullopt with a message when one is not valid.
  static std::optional<ListingQuery> read(const RequestTarget& target, const std::string& maxName,
                                          std::string& error);
  // A name (key, prefix, marker) as the document gives it, escaped for XML.
  std::string shown(std::string_view name) const;
  // The elements that echo the query: Prefix, Delimiter, the page size and
  // EncodingType.
  std::string echo(const std::string& maxElement) const;
};

}  // namespace vok::emulator
