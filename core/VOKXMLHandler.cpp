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

struct VOKXMLHandler::Impl {
  bool found = false;
  std::optional<VOKStringMap> dic;
  std::optional<std::string> currentElement;
  std::shared_ptr<VOKXMLParser> xmlParser;
  // The elements open at this point of the parse, innermost last, each
  // gathering its own text.
  struct OpenElement {
    std::string text;
    bool hasChildren = false;
  };
  std::vector<OpenElement> open;
};

VOKXMLHandler::VOKXMLHandler() : impl_(std::make_unique<Impl>()) {}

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
  if (!impl_->found && elementName == "Error") impl_->dic = VOKStringMap{};
  if (!impl_->open.empty()) impl_->open.back().hasChildren = true;
  impl_->open.push_back(Impl::OpenElement{});
}

void VOKXMLHandler::foundCharacters(VOKXMLParser&, std::string_view text) {
  if (!impl_->open.empty()) impl_->open.back().text.append(text);
}

void VOKXMLHandler::didEndElement(VOKXMLParser&, const std::string& elementName, const std::string&,
                                  const std::string&) {
  if (impl_->open.empty()) return;
  Impl::OpenElement element = std::move(impl_->open.back());
  impl_->open.pop_back();
  if (elementName == "Error") {
    impl_->found = true;
    return;
  }
  if (!impl_->dic) return;
  if (element.hasChildren && isBlank(element.text)) return;
  impl_->currentElement = element.text;
  (*impl_->dic)[elementName] = std::move(element.text);
}

std::optional<VOKStringMap> VOKXMLHandler::getDic() const { return impl_->dic; }

bool VOKXMLHandler::found() const { return impl_->found; }

void VOKXMLHandler::setFound(bool v) { impl_->found = v; }

const std::optional<VOKStringMap>& VOKXMLHandler::dic() const { return impl_->dic; }

void VOKXMLHandler::setDic(std::optional<VOKStringMap> v) { impl_->dic = std::move(v); }

const std::optional<std::string>& VOKXMLHandler::currentElement() const {
  return impl_->currentElement;
}

void VOKXMLHandler::setCurrentElement(std::optional<std::string> v) {
  impl_->currentElement = std::move(v);
}

const std::shared_ptr<VOKXMLParser>& VOKXMLHandler::xmlParser() const { return impl_->xmlParser; }

void VOKXMLHandler::setXmlParser(std::shared_ptr<VOKXMLParser> v) {
  impl_->xmlParser = std::move(v);
}
