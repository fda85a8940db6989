#include "ObjectPath.h"

#include "CommandLine.h"

namespace vok::tools {

ObjectPath parseObjectPath(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) {
    throw UsageError("\"" + text + "\" is not BUCKET/KEY");
  }
  return {text.substr(0, slash), text.substr(slash + 1)};
}

ObjectPath parseObjectTarget(const std::string& text, const std::string& fileName) {
  if (text.empty() || text.back() != '/' || text.front() == '/') return parseObjectPath(text);
  if (fileName.empty()) {
    throw UsageError("\"" + text + "\" names no key, and standard input has no name to give it");
  }
  return parseObjectPath(text + fileName);
}

ObjectPath parseObjectPrefix(const std::string& text) {
  const auto slash = text.find('/');
  if (text.empty() || slash == 0) throw UsageError("\"" + text + "\" is not BUCKET[/PREFIX]");
  if (slash == std::string::npos) return {text, ""};
  return {text.substr(0, slash), text.substr(slash + 1)};
}

}  // namespace vok::tools
