/*
 * Collects a query as finished pieces of text, each marked as signed or not. The full and the
 * signed text are both read from this one list, so a signed piece has the same spelling and
 * relative order in both.
 */
#include "core/RequestQuery.h"

#include "core/PercentEncoding.h"

namespace vok::core {

RequestQuery& RequestQuery::subResource(std::string name) {
  items_.push_back({std::move(name), true});
  return *this;
}

RequestQuery& RequestQuery::subResource(std::string name, const std::string& value) {
  items_.push_back({std::move(name) + "=" + encodeValue(value), true});
  return *this;
}

RequestQuery& RequestQuery::parameter(std::string name, const std::string& value) {
  items_.push_back({std::move(name) + "=" + encodeValue(value), false});
  return *this;
}

// The whole text becomes one signed item, so an "&" inside it stays a separator.
RequestQuery RequestQuery::verbatim(std::string text) {
  RequestQuery query;
  query.items_.push_back({std::move(text), true});
  return query;
}

std::string RequestQuery::text() const {
  std::string out;
  for (const auto& item : items_) {
    out += out.empty() ? "?" : "&";
    out += item.text;
  }
  return out;
}

std::string RequestQuery::signedText() const {
  std::string out;
  for (const auto& item : items_) {
    // Skipped before the separator is chosen: an unsigned "prefix=a" followed by "uploads" gives
    // "?uploads".
    if (!item.signedItem) continue;
    out += out.empty() ? "?" : "&";
    out += item.text;
  }
  return out;
}

std::string RequestQuery::encodeValue(const std::string& value) {
  return percentEncode(value, [](unsigned char c) { return isUnreserved(c); });
}

}  // namespace vok::core
