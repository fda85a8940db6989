#include "files/InitiateReply.h"

#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"

namespace vok::files {

void InitiateReply::didStartElement(VOKXMLParser&, const std::string& elementName,
                                    const std::string&, const std::string&, const VOKStringMap&) {
  if (elementName == "UploadId") {
    shouldProcess_ = 1;
    text_.clear();
  }
}

void InitiateReply::foundCharacters(VOKXMLParser&, std::string_view text) {
  if (shouldProcess_ == 1) text_.append(text);
}

void InitiateReply::didEndElement(VOKXMLParser&, const std::string&, const std::string&,
                                  const std::string&) {
  if (shouldProcess_ == 1) {
    if (isEnableLog.load(std::memory_order_relaxed)) VOKLog::LogD("UploadId:" + text_);
    // The last UploadId element decides; the store is consulted once the
    // document has been read, outside the parser's callbacks.
    issued_ = text_;
  }
  shouldProcess_ = 0;
}

}  // namespace vok::files
