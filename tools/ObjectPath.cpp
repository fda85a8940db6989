#include "ObjectPath.h"

#include <string_view>

#include "CommandLine.h"

namespace vok::tools {

std::string withoutScheme(const std::string& text) {
  constexpr std::string_view kScheme = "s3://";
  if (text.compare(0, kScheme.size(), kScheme) == 0) return text.substr(kScheme.size());
  return text;
}

ObjectPath parseObjectPath(const std::string& given) {
  const std::string text = withoutScheme(given);
  const auto slash = text.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) {
    throw UsageError("\"" + given + "\" is not BUCKET/KEY");
  }
  return {text.substr(0, slash), text.substr(slash + 1)};
}

ObjectPath parseObjectTarget(const std::string& given, const std::string& fileName) {
  const std::string text = withoutScheme(given);
  if (text.empty() || text.back() != '/' || text.front() == '/') return parseObjectPath(text);
  if (fileName.empty()) {
    throw UsageError("\"" + given + "\" names no key, and standard input has no name to give it");
  }
  return parseObjectPath(text + fileName);
}

ObjectPath parseObjectPrefix(const std::string& given) {
  const std::string text = withoutScheme(given);
  const auto slash = text.find('/');
  if (text.empty() || slash == 0) throw UsageError("\"" + given + "\" is not BUCKET[/PREFIX]");
  if (slash == std::string::npos) return {text, ""};
  return {text.substr(0, slash), text.substr(slash + 1)};
}

}  // namespace vok::tools
