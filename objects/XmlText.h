// Text set into the XML documents the library sends (a completion's parts,
// a batch delete's keys, a bucket's location), escaped once here.
#pragma once

#include <string>

namespace vok::objects {

enum class XmlEscape {
  markup,  // & < > only: what the completion document has always sent
  all,     // also " and the tab, line feed and carriage return, which XML
           // would otherwise turn into blanks or line feeds
};

std::string escapeXml(const std::string& text, XmlEscape what);

}  // namespace vok::objects
