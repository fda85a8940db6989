#include "objects/XmlText.h"

namespace vok::objects {

namespace {

const char* markupEntity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return nullptr;
  }
}

const char* otherEntity(char c) {
  switch (c) {
    case '"':
      return "&quot;";
    case '\t':
      return "&#9;";
    case '\n':
      return "&#10;";
    case '\r':
      return "&#13;";
    default:
      return nullptr;
  }
}

}  // namespace

std::string escapeXml(const std::string& text, XmlEscape what) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const char* entity = markupEntity(c);
    if (!entity && what == XmlEscape::all) entity = otherEntity(c);
    if (entity) {
      out += entity;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vok::objects
