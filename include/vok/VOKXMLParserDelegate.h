// The event-handler interface of the streaming XML parser: events arrive in
// document order, on the calling thread, before parse() returns.
#pragma once

#include <string>
#include <string_view>

#include "vok/VOKTypes.h"

class VOKXMLParser;  // opaque; defined by the platform layer

class VOKXMLParserDelegate {
 public:
  virtual ~VOKXMLParserDelegate() = default;
  virtual void didStartElement(VOKXMLParser& parser, const std::string& elementName,
                               const std::string& namespaceURI, const std::string& qualifiedName,
                               const VOKStringMap& attributes) = 0;
  // A piece of an element's text; one text may come in several pieces.
  virtual void foundCharacters(VOKXMLParser& parser, std::string_view text) = 0;
  virtual void didEndElement(VOKXMLParser& parser, const std::string& elementName,
                             const std::string& namespaceURI, const std::string& qualifiedName) = 0;
};
