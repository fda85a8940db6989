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
  // Checksum elements sent with the part (ChecksumCRC32, ...), by element
  // name.
  std::vector<std::pair<std::string, std::string>> checksums;
};
// Reads a CompleteMultipartUpload body; nullopt when it is not well formed or
// not shaped like one.
std::optional<std::vector<CompletedPart>> parseCompleteMultipartUpload(std::string_view body);

// One element of a small request document (CreateBucketConfiguration,
// Delete): its name without any namespace, the text directly inside it, and
// its children in document order. Attributes are dropped.
struct XmlElement {
  std::string name;
  std::string text;
  std::vector<XmlElement> children;

  // The first child of that name, or null.
  const XmlElement* child(std::string_view childName) const;
};
// Reads a whole document; nullopt when it is not well formed, nests deeper
// than a request document may, or holds too many elements.
std::optional<XmlElement> parseXmlTree(std::string_view body);

}  // namespace vok::emulator
