/*
 * Turns a listing's parameters into checked values and writes them back into the result document.
 * read() gives up at the first invalid parameter; the urlEncoded flag it sets then decides how
 * shown() and echo() write names.
 */
#include "emulator/ListingQuery.h"

#include <algorithm>

#include "emulator/HTTPText.h"
#include "emulator/ListingPage.h"
#include "emulator/XmlDocuments.h"

namespace vok::emulator {

std::optional<ListingQuery> ListingQuery::read(const RequestTarget& t, const std::string& maxName,
                                               std::string& error) {
  ListingQuery q;
  q.prefix = t.param("prefix");
  q.delimiter = t.param("delimiter");
  q.max = kMaxListingPage;
  if (t.has(maxName)) {
    const auto n = parseUnsigned(t.param(maxName));
    if (!n) {
      error = maxName + " must be a whole number.";
      return std::nullopt;
    }
    // Capped before the cast: 5000 becomes 1000, while 0 stays 0 and asks for an empty page.
    q.max = static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxListingPage));
  }
  if (t.has("encoding-type")) {
    if (t.param("encoding-type") != "url") {
      error = "Invalid Encoding Method specified in Request";
      return std::nullopt;
    }
    q.urlEncoded = true;
  }
  return q;
}

std::string ListingQuery::shown(std::string_view name) const {
  // Percent-encoding goes first: "a&b" becomes "a%26b", which leaves no & to escape.
  return xmlEscape(urlEncoded ? percentEncode(name) : std::string(name));
}

std::string ListingQuery::echo(const std::string& maxElement) const {
  std::string out = "<Prefix>" + shown(prefix) + "</Prefix>";
  if (!delimiter.empty()) out += "<Delimiter>" + shown(delimiter) + "</Delimiter>";
  // The size after capping, not the one asked for.
  out += "<" + maxElement + ">" + std::to_string(max) + "</" + maxElement + ">";
  if (urlEncoded) out += "<EncodingType>url</EncodingType>";
  return out;
}

}  // namespace vok::emulator
