/*
 * Formats an error as text: domain D, code 3 and details a=1, b=2 give "Error Domain=D Code=3 {a =
 * 1; b = 2}".
 */
#include <sstream>

#include "vok/VOKTypes.h"

std::string VOKError::description() const {
  std::ostringstream text;
  text << "Error Domain=" << domain_ << " Code=" << code_;
  if (!details_.empty()) {
    text << " {";
    bool first = true;
    for (const auto& [name, value] : details_) {
      text << (first ? "" : "; ") << name << " = " << value;
      first = false;
    }
    text << "}";
  }
  return text.str();
}
