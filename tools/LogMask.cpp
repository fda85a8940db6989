#include "LogMask.h"

#include <cctype>

#include "vok/VOKLog.h"

namespace vok::tools {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where a value that follows a marker ends: at the next separator of a
// query, a header list or an Authorization value.
std::size_t valueEnd(std::string_view line, std::size_t from) {
  const auto end = line.find_first_of("&,; }\"'\r\n\t", from);
  return end == std::string_view::npos ? line.size() : end;
}

}  // namespace

std::string maskedLine(std::string_view line, const std::vector<std::string>& secrets) {
  const std::string mask = VOKLog::maskText();
  std::string text(line);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + mask.size())) {
      text.replace(at, secret.size(), mask);
    }
  }
  static constexpr std::string_view kMarkers[] = {
      "signature=", "x-amz-security-token=", "x-amz-security-token:"};
  for (const std::string_view marker : kMarkers) {
    std::string folded = lower(text);
    for (auto at = folded.find(marker); at != std::string::npos; at = folded.find(marker, at)) {
      std::size_t start = at + marker.size();
      while (start < text.size() && text[start] == ' ') ++start;
      const std::size_t end = valueEnd(text, start);
      if (text.compare(start, end - start, mask) != 0) {
        text.replace(start, end - start, mask);
        folded = lower(text);
      }
      at = start + mask.size();
    }
  }
  return text;
}

}  // namespace vok::tools
