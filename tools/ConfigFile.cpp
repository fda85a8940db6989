#include "ConfigFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "CommandLine.h"

namespace vok::tools {

namespace {

// "\r" counts as blank, so files with CRLF line ends read the same.
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool knownKey(const std::string& key) {
  return std::any_of(std::begin(kConfigKeys), std::end(kConfigKeys),
                     [&](const char* known) { return key == known; });
}

// Whether an unknown key may be repeated in a message: a short word of lower
// case letters, "-" and "_", as a misspelt key is. Anything else may be the
// secret itself ("SECRET=", "secret SECRET=").
bool repeatable(const std::string& key) {
  return !key.empty() && key.size() <= 24 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || c == '-' || c == '_';
  });
}

const char* const kKnownKeys =
    "known: host, access-key, secret-file, secret, https, ca-file, path-style, acl, "
    "service-profile, part-size, parts-in-flight, signature, region";

}  // namespace

std::optional<std::string> ConfigProfile::get(const std::string& key) const {
  const auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// nullopt means the key is absent. The words match in lower case only, and a key with an empty
// value throws.
std::optional<bool> ConfigProfile::flag(const std::string& key) const {
  const auto value = get(key);
  if (!value) return std::nullopt;
  if (*value == "true" || *value == "yes" || *value == "on" || *value == "1") return true;
  if (*value == "false" || *value == "no" || *value == "off" || *value == "0") return false;
  throw UsageError(path + ": \"" + key + "\" in profile " + name + " wants true or false");
}

std::string configFilePath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as if unset.
  if (config != nullptr && *config == '/') return std::string(config) + "/vok/config";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/vok/config";
}

std::optional<ConfigProfile> loadConfigProfile(const std::string& name) {
  const std::string path = configFilePath();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  std::ifstream in(path);
  if (!in) throw UsageError("cannot read the config file " + path);

  ConfigProfile profile;
  profile.name = name;
  profile.path = path;
  bool found = false;
  bool inWanted = false;
  std::string section;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const std::string where = path + ":" + std::to_string(number);
    if (line.front() == '[') {
      if (line.back() != ']') throw UsageError(where + ": a section is [NAME]");
      section = trim(line.substr(1, line.size() - 2));
      // "[profile NAME]" as other tools of the kind write it.
      if (section.rfind("profile ", 0) == 0) section = trim(section.substr(8));
      inWanted = section == name;
      found = found || inWanted;
      continue;
    }
    // No message repeats the line, nor more of it than a key: it may hold a
    // secret.
    const auto eq = line.find('=');
    const std::string key = trim(line.substr(0, eq));
    if (eq == std::string::npos || !knownKey(key)) {
      // "secret: VALUE", "secret VALUE=": a known key written another way.
      const std::string word = line.substr(0, line.find_first_of(" \t:="));
      if (knownKey(word)) {
        throw UsageError(where + ": write \"" + word + " = VALUE\" (the line is not repeated)");
      }
      if (eq == std::string::npos) throw UsageError(where + ": not a \"key = value\" line");
      if (repeatable(key)) {
        throw UsageError(where + ": unknown key \"" + key + "\" (" + kKnownKeys + ")");
      }
      throw UsageError(where + ": unknown key (not repeated, as it may be a secret; " + kKnownKeys +
                       ")");
    }
    if (section.empty()) throw UsageError(where + ": \"" + key + "\" before any [profile]");
    if (key == "secret" && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      throw UsageError(path + " holds a secret but others may read it: chmod 600 " + path +
                       ", or keep the secret in a file named by secret-file");
    }
    if (inWanted) profile.values[key] = trim(line.substr(eq + 1));
  }
  if (!found) return std::nullopt;
  return profile;
}

}  // namespace vok::tools
