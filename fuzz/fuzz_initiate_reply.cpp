// The initiate reply of a resumable upload takes any bytes: reading it never
// crashes and leaves no element open after a complete document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/xml/VOKXMLParser.h"
#include "vok/VOKMultipart.h"
#include "vok/VOKObject.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto object = VOKObject::initWithBucket(nullptr, "key");
  auto upload = VOKMultipart::initWith(object);
  auto body = VOKBuffer::make(data, size);
  auto parser = VOKXMLParser::initWithData(body);
  parser->setDelegate(upload.get());
  const bool parsed = parser->parse();
  if (parsed && upload->shouldProcess() != 0) std::abort();
  if (!parsed && upload->issuedUploadId() && body->empty()) std::abort();
  return 0;
}
