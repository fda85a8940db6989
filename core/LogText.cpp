/*
 * Turns bodies, threads and errors into text for log lines, checking a body's bytes first so that
 * binary data is logged as a size.
 */
#include "core/LogText.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace vok::core {

bool isValidUTF8(const std::uint8_t* bytes, std::size_t length) {
  std::size_t i = 0;
  while (i < length) {
    const std::uint8_t c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t min;
    std::uint32_t code;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end: E2 82 as the last two bytes leaves 2, but extra is 2
    // and three are needed. Since i is below length, the subtraction cannot wrap.
    if (length - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const std::uint8_t next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string bodyLogText(const VOKBufferPtr& body) {
  if (!body) return {};
  if (!isValidUTF8(body->data(), body->size())) {
    std::string text = "<";
    text += std::to_string(body->size());
    text += " bytes, not UTF-8>";
    return text;
  }
  return body->str();
}

std::string threadLogText() {
  // Built on a thread's first call and kept, so later calls make no system call.
  thread_local const std::string text =
      "<thread " + std::to_string(static_cast<long>(syscall(SYS_gettid))) + ">";
  return text;
}

std::string errorLogText(const VOKErrorPtr& error) {
  return error ? error->description() : std::string("(null)");
}

}  // namespace vok::core
