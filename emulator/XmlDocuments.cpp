#include "emulator/XmlDocuments.h"

#include <expat.h>

#include <charconv>
#include <cstdint>

namespace vok::emulator {

namespace {

// The length of the well-formed UTF-8 sequence at the start of s that XML
// allows, or 0.
std::size_t xmlCharLength(std::string_view s) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative
  // numbers. The caller must pass at least one byte.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
  // character.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Rejects overlong forms: E0 80 AF decodes to 0x2F, below 0x800, so the result is 0. Two-byte
  // forms need no test, as a lead of 0xC2 already gives at least 0x80.
  const bool shortest = (n == 3 && cp >= 0x800) || (n == 4 && cp >= 0x10000) || n == 2;
  const bool allowed =
      cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
  return shortest && allowed ? n : 0;
}

}  // namespace

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = xmlCharLength(text);
    if (n == 0) {
      // A byte no XML document may hold: shown as U+FFFD, so the document
      // still parses (listings with encoding-type=url carry every key exactly).
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so a good character after a broken sequence is kept: E2 82 41 becomes
      // two replacement characters and then A.
      text.remove_prefix(1);
      continue;
    }
    const char c = text[0];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        out += "&#13;";  // a bare CR would be read as a line feed
        break;
      default:
        out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string errorDocument(std::string_view code, std::string_view message,
                          std::string_view resource, std::string_view requestId,
                          const std::vector<std::pair<std::string, std::string>>& details) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>";
  doc += xmlEscape(code);
  doc += "</Code><Message>";
  doc += xmlEscape(message);
  doc += "</Message>";
  for (const auto& [name, value] : details) {
    doc += "<" + name + ">";
    doc += xmlEscape(value);
    doc += "</" + name + ">";
  }
  doc += "<Resource>";
  doc += xmlEscape(resource);
  doc += "</Resource><RequestId>";
  doc += xmlEscape(requestId);
  doc += "</RequestId></Error>";
  return doc;
}

namespace {

// Accepts CompleteMultipartUpload > Part > {PartNumber, ETag}, nothing deeper.
struct CompleteParser {
  int depth = 0;
  bool bad = false;
  std::string text;
  std::optional<int> number;
  std::optional<std::string> etag;
  std::vector<std::pair<std::string, std::string>> checksums;
  std::vector<CompletedPart> parts;

  void start(std::string_view name) {
    ++depth;
    text.clear();
    if (depth == 1) {
      bad |= name != "CompleteMultipartUpload";
    } else if (depth == 2) {
      bad |= name != "Part";
      number.reset();
      etag.reset();
      checksums.clear();
    } else if (depth == 3) {
      bad |= name != "PartNumber" && name != "ETag" && name.rfind("Checksum", 0) != 0;
    } else {
      bad = true;
    }
  }

  void end(std::string_view name) {
    if (depth == 3) {
      if (name == "PartNumber") {
        int n = 0;
        const auto* b = text.data();
        const auto* e = b + text.size();
        auto [p, ec] = std::from_chars(b, e, n);
        if (ec != std::errc() || p != e || number) bad = true;
        number = n;
      } else if (name == "ETag") {
        if (etag) bad = true;
        etag = text;
      } else {
        checksums.emplace_back(name, text);
      }
    } else if (depth == 2) {
      if (!number || !etag) {
        bad = true;
      } else {
        parts.push_back({*number, *etag, std::move(checksums)});
        checksums.clear();
      }
    }
    text.clear();
    --depth;
  }
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
  static_cast<CompleteParser*>(data)->start(name);
}
void XMLCALL onEnd(void* data, const XML_Char* name) {
  static_cast<CompleteParser*>(data)->end(name);
}
void XMLCALL onText(void* data, const XML_Char* s, int len) {
  auto* p = static_cast<CompleteParser*>(data);
  // Expat may deliver one run of text in several calls, so the pieces are appended. Outside the
  // two fields only white space may appear.
  if (p->depth == 3) {
    p->text.append(s, static_cast<std::size_t>(len));
  } else {
    for (int i = 0; i < len; ++i) {
      if (s[i] != ' ' && s[i] != '\n' && s[i] != '\r' && s[i] != '\t') p->bad = true;
    }
  }
}

}  // namespace

// An upload element without parts gives an empty list, not nullopt. Parts keep document order, and
// neither their order nor the range of their numbers is checked here.
std::optional<std::vector<CompletedPart>> parseCompleteMultipartUpload(std::string_view body) {
  CompleteParser state;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) return std::nullopt;
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, onStart, onEnd);
  XML_SetCharacterDataHandler(parser, onText);
  // The final 1 marks this as the whole input, so a truncated or empty body is an error.
  const bool ok = XML_Parse(parser, body.data(), static_cast<int>(body.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok || state.bad) return std::nullopt;
  return std::move(state.parts);
}

const XmlElement* XmlElement::child(std::string_view childName) const {
  for (const auto& c : children) {
    if (c.name == childName) return &c;
  }
  return nullptr;
}

namespace {

constexpr std::size_t kMaxTreeDepth = 8;
constexpr std::size_t kMaxTreeElements = 50000;

struct TreeBuilder {
  XmlElement root;
  std::vector<XmlElement*> open;
  std::size_t elements = 0;
  bool bad = false;
  XML_Parser parser = nullptr;

  void fail() {
    bad = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL onTreeStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* b = static_cast<TreeBuilder*>(data);
  if (b->bad) return;
  if (b->open.size() >= kMaxTreeDepth || ++b->elements > kMaxTreeElements) return b->fail();
  std::string_view n(name);
  // Expat reports prefixed names as written; the namespace is not checked.
  if (const auto colon = n.find(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  XmlElement* e;
  if (b->open.empty()) {
    e = &b->root;
  } else {
    b->open.back()->children.push_back({});
    e = &b->open.back()->children.back();
  }
  e->name = std::string(n);
  b->open.push_back(e);
}

void XMLCALL onTreeEnd(void* data, const XML_Char*) {
  auto* b = static_cast<TreeBuilder*>(data);
  if (!b->bad && !b->open.empty()) b->open.pop_back();
}

void XMLCALL onTreeText(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<TreeBuilder*>(data);
  if (!b->bad && !b->open.empty()) b->open.back()->text.append(s, static_cast<std::size_t>(len));
}

}  // namespace

std::optional<XmlElement> parseXmlTree(std::string_view body) {
  TreeBuilder builder;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) return std::nullopt;
  builder.parser = parser;
  XML_SetUserData(parser, &builder);
  XML_SetElementHandler(parser, onTreeStart, onTreeEnd);
  XML_SetCharacterDataHandler(parser, onTreeText);
  const bool ok = XML_Parse(parser, body.data(), static_cast<int>(body.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok || builder.bad || builder.elements == 0) return std::nullopt;
  return std::move(builder.root);
}

}  // namespace vok::emulator
