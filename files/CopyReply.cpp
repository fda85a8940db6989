#include "files/CopyReply.h"

#include "core/RequestTarget.h"
#include "platform/xml/VOKXMLParser.h"
#include "vok/VOKConstants.h"
#include "vok/VOKTool.h"
#include "vok/VOKXMLParserDelegate.h"

namespace vok::files {
namespace {

// The root element's name and the text of its ETag child.
class CopyReader final : public VOKXMLParserDelegate {
 public:
  void didStartElement(VOKXMLParser&, const std::string& name, const std::string&,
                       const std::string&, const VOKStringMap&) override {
    if (depth_++ == 0) root = name;
    text_.clear();
  }
  void foundCharacters(VOKXMLParser&, std::string_view text) override { text_ += text; }
  void didEndElement(VOKXMLParser&, const std::string& name, const std::string&,
                     const std::string&) override {
    if (--depth_ == 1 && name == "ETag") etag = text_;
    text_.clear();
  }

  std::string root;
  std::optional<std::string> etag;

 private:
  int depth_ = 0;
  std::string text_;
};

}  // namespace

std::optional<std::string> readCopyETag(const VOKBufferPtr& body, const std::string& root,
                                        VOKErrorPtr& error) {
  error = nullptr;
  CopyReader reader;
  auto parser = VOKXMLParser::initWithData(body ? body : VOKBuffer::make());
  parser->setDelegate(&reader);
  const bool parsed = parser->parse();
  parser->setDelegate(nullptr);
  if (parsed && reader.root == "Error") {
    std::optional<VOKStringMap> details;
    VOKTool::parseErrorResponseXML(body, details);
    error =
        std::make_shared<VOKError>(VOK_SERVICE_ERROR_DOMAIN, 200, details.value_or(VOKStringMap{}));
    return std::nullopt;
  }
  if (!parsed || reader.root != root || !reader.etag) {
    error = vok::core::makeClientError(VOK_CLIENT_ERROR_BAD_REPLY,
                                       "the reply is not a " + root + " that names the ETag");
    return std::nullopt;
  }
  // Some stores write it bare; the ETag header is quoted.
  std::string etag = std::move(*reader.etag);
  if (!etag.empty() && etag.front() != '"') etag = '"' + etag + '"';
  return etag;
}

}  // namespace vok::files
