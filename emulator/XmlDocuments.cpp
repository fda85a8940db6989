#include "emulator/XmlDocuments.h"

#include <expat.h>

#include <charconv>

namespace vok::emulator {

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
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
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string errorDocument(std::string_view code, std::string_view message,
                          std::string_view resource, std::string_view requestId) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>";
  doc += xmlEscape(code);
  doc += "</Code><Message>";
  doc += xmlEscape(message);
  doc += "</Message><Resource>";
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
    } else if (depth == 3) {
      bad |= name != "PartNumber" && name != "ETag";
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
      } else {
        if (etag) bad = true;
        etag = text;
      }
    } else if (depth == 2) {
      if (!number || !etag) {
        bad = true;
      } else {
        parts.push_back({*number, *etag});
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
  if (p->depth == 3) {
    p->text.append(s, static_cast<std::size_t>(len));
  } else {
    for (int i = 0; i < len; ++i) {
      if (s[i] != ' ' && s[i] != '\n' && s[i] != '\r' && s[i] != '\t') p->bad = true;
    }
  }
}

}  // namespace

std::optional<std::vector<CompletedPart>> parseCompleteMultipartUpload(std::string_view body) {
  CompleteParser state;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) return std::nullopt;
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, onStart, onEnd);
  XML_SetCharacterDataHandler(parser, onText);
  const bool ok = XML_Parse(parser, body.data(), static_cast<int>(body.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok || state.bad) return std::nullopt;
  return std::move(state.parts);
}

}  // namespace vok::emulator
