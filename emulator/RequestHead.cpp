/*
 * Splits the raw head of a request into method, target and headers, without judging them: missing
 * parts stay empty and lines without a colon are dropped.
 */
#include "emulator/RequestHead.h"

namespace vok::emulator {

RequestHead RequestHead::parse(const std::string& raw) {
  RequestHead h;
  const auto lineEnd = raw.find("\r\n");
  const std::string line = raw.substr(0, lineEnd);
  const auto sp1 = line.find(' ');
  h.method = line.substr(0, sp1);
  if (sp1 != std::string::npos) {
    const auto sp2 = line.find(' ', sp1 + 1);
    // For "GET /a HTTP/1.1" the blanks are at 3 and 6, so the target is the 2 characters from 4.
    h.target = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  }
  if (lineEnd == std::string::npos) return h;
  for (std::size_t pos = lineEnd + 2;;) {
    const auto end = raw.find("\r\n", pos);
    // An empty line ends the headers; a last line without its line end is ignored.
    if (end == std::string::npos || end == pos) break;
    const std::string field = raw.substr(pos, end - pos);
    const auto colon = field.find(':');
    if (colon != std::string::npos) {
      const std::string v = field.substr(colon + 1);
      const auto first = v.find_first_not_of(" \t");
      const auto last = v.find_last_not_of(" \t");
      // Only the value is trimmed. The name keeps its blanks, so a check such as
      // RequestBody::checkFraming can still refuse them.
      h.headers.emplace_back(field.substr(0, colon), first == std::string::npos
                                                         ? std::string()
                                                         : v.substr(first, last - first + 1));
    }
    pos = end + 2;
  }
  return h;
}

}  // namespace vok::emulator
