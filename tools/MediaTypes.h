// The content type of a file from its name's extension, as the system's
// media types list (/etc/mime.types, Debian's media-types package) gives it.
#pragma once

#include <map>
#include <string>

namespace vok::tools {

class MediaTypes {
 public:
  // Reads `path` ("TYPE EXT EXT ..." lines, "#" comments); a list that
  // cannot be read leaves only the default.
  explicit MediaTypes(const std::string& path = "/etc/mime.types");

  // The type for `fileName`'s extension (any letter case), else
  // "application/octet-stream".
  std::string typeOf(const std::string& fileName) const;

 private:
  std::map<std::string, std::string> byExtension_;
};

}  // namespace vok::tools
