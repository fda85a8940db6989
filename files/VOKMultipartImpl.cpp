#include "files/VOKMultipartImpl.h"

#include "core/RetriedSend.h"
#include "files/UploadRequests.h"
#include "platform/xml/VOKXMLParser.h"
#include "vok/VOKConstants.h"

VOKMultipart::Impl::Asked VOKMultipart::Impl::beginRun(const Fields& source, Fields& snapshot) {
  Asked asked;
  run = std::make_unique<vok::files::UploadRun>(nullptr);
  update([&](Fields& f, Own& o) {
    f.contentType = source.contentType;
    f.metaDictionary = source.metaDictionary;
    f.bucket = source.bucket;
    f.key = source.key;
    snapshot = f;
    o.savedPart.clear();
    o.partList.clear();
    o.shouldProcess = 0;
    o.totalBlockNum = 0;
    // A cancel that came before this run started stopped the run before.
    if (!o.cancel || o.cancel->cancelled())
      o.cancel = std::make_shared<vok::files::TransferCancel>();
    run->progress = o.oprogressBlock;
    run->path = o.opath;
    run->completionStallTimeout = o.completionStallTimeout;
    run->cancel = o.cancel;
    asked = {o.partSize, o.partsInFlight.value_or(1)};
  });
  run->contentType = source.contentType;
  run->metaDictionary = source.metaDictionary;
  return asked;
}

std::optional<std::string> VOKMultipart::Impl::initiate(VOKXMLParserDelegate& delegate,
                                                        bool& parsed, VOKErrorPtr& error) {
  VOKHTTPResponsePtr response;
  VOKBufferPtr body = vok::core::sendWithRetries(
      vok::files::initiateRequest(run->target, run->contentType, run->metaDictionary), response,
      error);
  if (error) return std::nullopt;
  reply = std::make_unique<vok::files::InitiateReply>();
  auto parser = VOKXMLParser::initWithData(body ? body : VOKBuffer::make());
  update([&](Fields&, Own& o) { o.xml = parser; });
  parser->setDelegate(&delegate);
  try {
    parsed = parser->parse();
  } catch (const std::exception& e) {
    error = vok::files::uploadError(VOK_CLIENT_ERROR_BAD_REPLY,
                                    std::string("reading the initiate reply failed: ") + e.what());
    return std::nullopt;
  }
  parser->setDelegate(nullptr);
  auto issued = reply->issued();
  if (!issued || issued->empty()) {
    error =
        vok::files::uploadError(VOK_CLIENT_ERROR_BAD_REPLY, "the initiate reply holds no UploadId");
    return std::nullopt;
  }
  return issued;
}
