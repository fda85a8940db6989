/*
 * Builds a map from lower-case extension to media type once, in the constructor, and answers
 * lookups from it with the same lower-casing.
 */
#include "MediaTypes.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vok::tools {

namespace {

std::string lower(std::string text) {
  // tolower() is undefined for negative values, which a plain char may hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

MediaTypes::MediaTypes(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // With no "#", find() gives npos and substr() keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string type;
    std::string extension;
    if (!(words >> type)) continue;
    // The first entry of an extension wins, as in the list's other readers.
    while (words >> extension) byExtension_.emplace(lower(extension), type);
  }
}

std::string MediaTypes::typeOf(const std::string& fileName) const {
  std::string extension = std::filesystem::path(fileName).extension().string();
  // The extension includes its dot, so a size of 1 means a name ending in "." and gets the
  // default.
  if (extension.size() > 1) {
    const auto it = byExtension_.find(lower(extension.substr(1)));
    if (it != byExtension_.end()) return it->second;
  }
  return "application/octet-stream";
}

}  // namespace vok::tools
