#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vok::emulator {

std::string xmlEscape(std::string_view text);

// The body of every error reply (except to HEAD); details are further
// elements after the message, in order.
std::string errorDocument(std::string_view code, std::string_view message,
                          std::string_view resource, std::string_view requestId,
                          const std::vector<std::pair<std::string, std::string>>& details = {});

struct CompletedPart {
  int number = 0;
  std::string etag;
};
// Reads a CompleteMultipartUpload body; nullopt when it is not well formed or
// not shaped like one.
std::optional<std::vector<CompletedPart>> parseCompleteMultipartUpload(std::string_view body);

}  // namespace vok::emulator
