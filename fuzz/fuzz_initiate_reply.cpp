// The initiate reply of a resumable upload takes any bytes: reading it never
// crashes and leaves no element open after a complete document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "files/InitiateReply.h"
#include "platform/xml/VOKXMLParser.h"
#include "vok/VOKMultipart.h"
#include "vok/VOKObject.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = VOKBuffer::make(data, size);
  // The upload's own events, and the reader behind them.
  auto object = VOKObject::initWithBucket(nullptr, "key");
  auto upload = VOKMultipart::initWith(object);
  auto parser = VOKXMLParser::initWithData(body);
  parser->setDelegate(upload.get());
  const bool parsed = parser->parse();
  if (parsed && upload->shouldProcess() != 0) std::abort();

  vok::files::InitiateReply reply;
  auto again = VOKXMLParser::initWithData(body);
  again->setDelegate(&reply);
  if (again->parse() != parsed) std::abort();
  if (parsed && reply.shouldProcess() != 0) std::abort();
  if (!parsed && reply.issued() && body->empty()) std::abort();
  return 0;
}
