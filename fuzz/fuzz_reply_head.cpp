// The reply head reader takes any lines: it never crashes, a finished head
// has a status of at most three digits, and no header keeps a line break or
// surrounding blanks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/ReplyHeadParser.h"

namespace {
bool hasEdgeBlank(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  return !text.empty() && (blank(text.front()) || blank(text.back()));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  vok::platform::ReplyHeadParser parser;
  // Lines as libcurl hands them over: each with its line feed.
  while (!input.empty()) {
    const auto end = input.find('\n');
    const auto line = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
    input.remove_prefix(line.size());
    if (!parser.feed(line)) continue;
    if (parser.status() < 0 || parser.status() > 999) std::abort();
    for (const auto& [name, value] : parser.takeHeaders()) {
      if (name.find('\n') != std::string::npos || value.find('\n') != std::string::npos) {
        std::abort();
      }
      if (name.find(':') != std::string::npos) std::abort();
      if (hasEdgeBlank(name) || hasEdgeBlank(value)) std::abort();
    }
  }
  return 0;
}
