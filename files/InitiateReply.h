// The reader of the initiate reply: the text of its last UploadId element,
// gathered whole (expat splits one text at entities and line breaks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok/VOKXMLParserDelegate.h"

namespace vok::files {

class InitiateReply final : public VOKXMLParserDelegate {
 public:
  void didStartElement(VOKXMLParser& parser, const std::string& elementName,
                       const std::string& namespaceURI, const std::string& qualifiedName,
                       const VOKStringMap& attributes) override;
  void foundCharacters(VOKXMLParser& parser, std::string_view text) override;
  void didEndElement(VOKXMLParser& parser, const std::string& elementName,
                     const std::string& namespaceURI, const std::string& qualifiedName) override;

  // 1 while inside an UploadId element, else 0.
  std::int32_t shouldProcess() const { return shouldProcess_; }
  // The whole text of the last UploadId element; nullopt without one.
  const std::optional<std::string>& issued() const { return issued_; }

 private:
  std::int32_t shouldProcess_ = 0;
  std::string text_;
  std::optional<std::string> issued_;
};

}  // namespace vok::files
