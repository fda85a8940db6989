/*
 * Splits command-line targets at the first "/" into bucket and key, throwing a UsageError for text
 * that does not fit. Uploads and listings have their own entry points because they accept forms
 * that a single object's path does not.
 */
#include "ObjectPath.h"

#include "CommandLine.h"

namespace vok::tools {

ObjectPath parseObjectPath(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) {
    throw UsageError("\"" + text + "\" is not BUCKET/KEY");
  }
  // Later slashes belong to the key: "b/a/c" gives bucket "b" and key "a/c".
  ObjectPath path{text.substr(0, slash), text.substr(slash + 1)};
  if (path.key.find_first_of("?#") != std::string::npos) {
    throw UsageError("the key \"" + path.key +
                     "\" holds \"?\" or \"#\", which the service cannot store");
  }
  return path;
}

ObjectPath parseObjectTarget(const std::string& text, const std::string& fileName) {
  // The empty test must precede back() and front(), which need a character.
  if (text.empty() || text.back() != '/' || text.front() == '/') return parseObjectPath(text);
  if (fileName.empty()) {
    throw UsageError("\"" + text + "\" names no key, and standard input has no name to give it");
  }
  // "b/dir/" with "x.bin" becomes "b/dir/x.bin"; parsing the joined text checks the file name for
  // "?" and "#" too.
  return parseObjectPath(text + fileName);
}

ObjectPath parseObjectPrefix(const std::string& text) {
  const auto slash = text.find('/');
  if (text.empty() || slash == 0) throw UsageError("\"" + text + "\" is not BUCKET[/PREFIX]");
  if (slash == std::string::npos) return {text, ""};
  ObjectPath path{text.substr(0, slash), text.substr(slash + 1)};
  if (path.key.find_first_of("?#") != std::string::npos) {
    throw UsageError("the prefix \"" + path.key +
                     "\" holds \"?\" or \"#\", which the service cannot store");
  }
  return path;
}

}  // namespace vok::tools
