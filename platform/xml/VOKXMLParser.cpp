/*
 * Feeds a buffer to expat and turns its C callbacks into delegate calls. Each parse() makes a
 * fresh expat parser and an Events object, which expat hands back to the static callbacks as user
 * data. Those callbacks all go through guarded(), which stores a delegate's exception so that it
 * never unwinds through expat's C frames.
 */
#include "platform/xml/VOKXMLParser.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <string_view>

namespace {

struct ExpatDeleter {
  void operator()(XML_ParserStruct* parser) const noexcept { XML_ParserFree(parser); }
};
using ExpatParser = std::unique_ptr<XML_ParserStruct, ExpatDeleter>;

}  // namespace

// State of one parse() call, living on its stack; owner and parser are borrowed.
struct VOKXMLParser::Events {
  VOKXMLParser* owner;
  XML_Parser parser;
  std::exception_ptr thrown;

  template <class Call>
  void guarded(Call&& call) noexcept {
    // Expat may still deliver an event after being stopped. Dropping it keeps the first exception
    // and spares a delegate that has already thrown.
    if (thrown || owner->delegate_ == nullptr) return;
    try {
      call(*owner->delegate_);
    } catch (...) {
      thrown = std::current_exception();
      // XML_FALSE makes the stop final, so XML_Parse reports an error and the feeding loop ends.
      XML_StopParser(parser, XML_FALSE);
    }
  }

  static void start(void* self, const XML_Char* name, const XML_Char** attributes) noexcept {
    auto* events = static_cast<Events*>(self);
    events->guarded([&](VOKXMLParserDelegate& delegate) {
      VOKStringMap map;
      // Names and values alternate up to a null: x="1" y="2" arrives as x, 1, y, 2, null.
      for (const XML_Char** a = attributes; a != nullptr && a[0] != nullptr; a += 2) {
        map.emplace(a[0], a[1]);
      }
      const std::string element(name);
      // The name is passed twice with an empty string between, since without namespace processing
      // a prefixed name such as a:b stays whole.
      delegate.didStartElement(*events->owner, element, std::string(), element, map);
    });
  }

  static void end(void* self, const XML_Char* name) noexcept {
    auto* events = static_cast<Events*>(self);
    events->guarded([&](VOKXMLParserDelegate& delegate) {
      const std::string element(name);
      delegate.didEndElement(*events->owner, element, std::string(), element);
    });
  }

  static void characters(void* self, const XML_Char* text, int length) noexcept {
    auto* events = static_cast<Events*>(self);
    events->guarded([&](VOKXMLParserDelegate& delegate) {
      // The text has no terminating NUL, so the length is essential. Expat may split one run of
      // text over several calls.
      delegate.foundCharacters(*events->owner,
                               std::string_view(text, static_cast<std::size_t>(length)));
    });
  }
};

std::shared_ptr<VOKXMLParser> VOKXMLParser::initWithData(VOKBufferPtr data) {
  return std::shared_ptr<VOKXMLParser>(new VOKXMLParser(std::move(data)));
}

VOKXMLParser::~VOKXMLParser() = default;

bool VOKXMLParser::parse() {
  error_.clear();
  // No namespace processing: element names arrive exactly as written.
  ExpatParser parser(XML_ParserCreate(nullptr));
  if (!parser) {
    error_ = "out of memory";
    return false;
  }
  Events events{this, parser.get(), nullptr};
  XML_SetUserData(parser.get(), &events);
  XML_SetElementHandler(parser.get(), &Events::start, &Events::end);
  XML_SetCharacterDataHandler(parser.get(), &Events::characters);
  // No external entity handler is set, so expat resolves none.

  const char* bytes = data_ ? reinterpret_cast<const char*>(data_->data()) : "";
  std::size_t left = data_ ? data_->size() : 0;
  XML_Status status = XML_STATUS_OK;
  // The body runs at least once, so empty input still gets a final call and expat can report the
  // missing root element.
  do {
    // XML_Parse takes an int length.
    const std::size_t piece = std::min<std::size_t>(left, INT_MAX / 2);
    left -= piece;
    status =
        XML_Parse(parser.get(), bytes, static_cast<int>(piece), left == 0 ? XML_TRUE : XML_FALSE);
    bytes += piece;
  } while (status == XML_STATUS_OK && left > 0);

  // Comes before the status check, because a stop caused by an exception also leaves an error
  // status.
  if (events.thrown) std::rethrow_exception(events.thrown);
  if (status != XML_STATUS_OK) {
    error_ = XML_ErrorString(XML_GetErrorCode(parser.get()));
    error_ += " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get()));
    return false;
  }
  return true;
}
