#include "core/XMLText.h"

namespace vok::core {

std::string escapedXML(const std::string& text, XMLEscape what) {
  const bool exact = what == XMLEscape::exact;
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      default:
        break;
    }
    if (exact && c == '"') {
      out += "&quot;";
    } else if (exact && c == '\t') {
      out += "&#9;";
    } else if (exact && c == '\n') {
      out += "&#10;";
    } else if (exact && c == '\r') {
      out += "&#13;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vok::core
