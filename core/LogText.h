// Text forms used by the debug lines of the executor and the driver.
#pragma once

#include <string>

#include "vok/VOKTypes.h"

namespace vok::core {

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool isValidUTF8(const std::uint8_t* bytes, std::size_t length);
// The body as text for a log line; a body that is not UTF-8 is shown as
// "<N bytes, not UTF-8>", a null one as the empty text.
std::string bodyLogText(const VOKBufferPtr& body);
// A printable identity of the calling thread: "<thread 12345>" (its kernel id).
std::string threadLogText();
// An error's description, or "(null)" for none.
std::string errorLogText(const VOKErrorPtr& error);

}  // namespace vok::core
