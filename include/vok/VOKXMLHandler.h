// Reads one service error document (root element "Error"): one details entry
// per child element, keyed by the element's name, holding the element's whole
// text (all the pieces the parser reports). An element with children and no
// text of its own besides white space is not stored; an empty one is stored
// with the empty text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vok/VOKTypes.h"
#include "vok/VOKXMLParserDelegate.h"

class VOKXMLHandler : public VOKXMLParserDelegate,
                      public std::enable_shared_from_this<VOKXMLHandler> {
 public:
  // Parses the document to its end before returning.
  static std::shared_ptr<VOKXMLHandler> init(const VOKBufferPtr& data);
  ~VOKXMLHandler() override;

  std::optional<VOKStringMap> getDic() const;

  void didStartElement(VOKXMLParser& parser, const std::string& elementName,
                       const std::string& namespaceURI, const std::string& qualifiedName,
                       const VOKStringMap& attributes) override;
  void foundCharacters(VOKXMLParser& parser, std::string_view text) override;
  void didEndElement(VOKXMLParser& parser, const std::string& elementName,
                     const std::string& namespaceURI, const std::string& qualifiedName) override;

  bool found() const;
  void setFound(bool v);
  const std::optional<VOKStringMap>& dic() const;
  void setDic(std::optional<VOKStringMap> v);
  const std::optional<std::string>& currentElement() const;
  void setCurrentElement(std::optional<std::string> v);
  const std::shared_ptr<VOKXMLParser>& xmlParser() const;
  void setXmlParser(std::shared_ptr<VOKXMLParser> v);

 private:
  VOKXMLHandler();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};
