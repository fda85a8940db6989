// Text put into the XML request bodies (the completion of a multipart
// upload, the bucket calls' documents).
#pragma once

#include <string>

namespace vok::core {

enum class XMLEscape {
  // "&", "<" and ">": what character data needs.
  markup,
  // Also '"', and tab, line feed and carriage return, which a parser would
  // otherwise turn into blanks or line feeds: for text that must come back
  // exactly (object keys, regions).
  exact,
};

std::string escapedXML(const std::string& text, XMLEscape what);

}  // namespace vok::core
