// The error document reader takes any bytes: it never crashes, and whatever
// it reads comes from an "Error" element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "vok/VOKTool.h"
#include "vok/VOKXMLHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = VOKBuffer::make(data, size);
  std::optional<VOKStringMap> dic;
  VOKTool::parseErrorResponseXML(body, dic);

  auto handler = VOKXMLHandler::init(body);
  if (handler->getDic() != dic) std::abort();  // one document, one reading
  if (handler->found() && !handler->getDic()) std::abort();
  return 0;
}
