// Element text is gathered whole: expat reports one text in several pieces
// (at every entity reference and line break), so "a&amp;b" arrives as "a",
// "&", "b". Each open element collects its own pieces and the full text is
// stored when the element ends; currentElement then holds that text.
//
// An element that holds child elements stores its own text only when that
// text is more than white space; otherwise it is not stored at all (its
// children are stored under their own names). An empty leaf element such as
// <RequestId/> is stored with the empty text.
#include "vok/VOKXMLHandler.h"

#include <algorithm>

#include "platform/xml/VOKXMLParser.h"

namespace {

bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

struct VOKXMLHandler::OpenElement {
  std::string text;
  bool hasChildren = false;
};

std::shared_ptr<VOKXMLHandler> VOKXMLHandler::init(const VOKBufferPtr& data) {
  std::shared_ptr<VOKXMLHandler> handler(new VOKXMLHandler());
  auto parser = VOKXMLParser::initWithData(data ? data : VOKBuffer::make());
  parser->setDelegate(handler.get());
  handler->setXmlParser(parser);
  // A parse error ends the parse; what was stored until then is the result.
  parser->parse();
  parser->setDelegate(nullptr);
  return handler;
}

VOKXMLHandler::~VOKXMLHandler() = default;

void VOKXMLHandler::didStartElement(VOKXMLParser&, const std::string& elementName,
                                    const std::string&, const std::string&, const VOKStringMap&) {
  if (!found_ && elementName == "Error") dic_ = VOKStringMap{};
  if (!open_.empty()) open_.back().hasChildren = true;
  open_.push_back(OpenElement{});
}

void VOKXMLHandler::foundCharacters(VOKXMLParser&, std::string_view text) {
  if (!open_.empty()) open_.back().text.append(text);
}

void VOKXMLHandler::didEndElement(VOKXMLParser&, const std::string& elementName, const std::string&,
                                  const std::string&) {
  if (open_.empty()) return;
  OpenElement element = std::move(open_.back());
  open_.pop_back();
  if (elementName == "Error") {
    found_ = true;
    return;
  }
  if (!dic_) return;
  if (element.hasChildren && isBlank(element.text)) return;
  currentElement_ = element.text;
  (*dic_)[elementName] = std::move(element.text);
}
