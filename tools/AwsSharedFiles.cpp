#include "AwsSharedFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>

#include "CommandLine.h"

namespace vok::tools {

namespace {

using Section = std::map<std::string, std::string>;

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string pathFrom(const char* variable, const char* fallback) {
  const char* home = std::getenv("HOME");
  const std::string homeDir = home != nullptr ? home : "";
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return homeDir + fallback;
  std::string path = value;
  if (path.rfind("~/", 0) == 0) path = homeDir + path.substr(1);
  return path;
}

// The profile a section header names: in the credentials file the header
// itself; in the config file "default", or NAME of "profile NAME" (other
// sections there are not profiles: "").
std::string profileOf(const std::string& header, bool configFile) {
  if (!configFile || header == "default") return header;
  if (header.rfind("profile", 0) != 0 || header.size() <= 7 ||
      (header[7] != ' ' && header[7] != '\t')) {
    return {};
  }
  return trim(header.substr(8));
}

// Section `wanted` of the file at `path`, nullopt when the file or the
// section is not there. Every line is checked, not only the wanted
// section's: a file that the other tools would refuse is refused here too.
std::optional<Section> readSection(const std::string& path, const std::string& wanted,
                                   bool configFile) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  std::ifstream in(path);
  if (!in) throw UsageError("cannot read the shared file " + path);

  std::optional<Section> found;
  bool inWanted = false;
  bool inSection = false;
  // The indentation of the last key: a line indented deeper belongs to it
  // ("s3 =" followed by "  addressing_style = path").
  std::size_t keyIndent = std::string::npos;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string text = trim(line);
    if (text.empty() || text.front() == '#' || text.front() == ';') continue;
    const std::size_t indent = line.find_first_not_of(" \t");
    if (keyIndent != std::string::npos && indent > keyIndent) continue;
    const std::string where = path + ":" + std::to_string(number);
    if (text.front() == '[') {
      if (text.back() != ']') throw UsageError(where + ": a section is [NAME]");
      const std::string profile = profileOf(trim(text.substr(1, text.size() - 2)), configFile);
      inSection = true;
      inWanted = !profile.empty() && profile == wanted;
      if (inWanted && !found) found.emplace();
      keyIndent = std::string::npos;
      continue;
    }
    // No message repeats the line, nor any part of it: it may hold a secret.
    const auto separator = text.find_first_of("=:");
    if (separator == std::string::npos || trim(text.substr(0, separator)).empty()) {
      throw UsageError(where + ": not a \"key = value\" line (the line is not repeated)");
    }
    if (!inSection) throw UsageError(where + ": a key before any [section]");
    const std::string key = lower(trim(text.substr(0, separator)));
    if (key == "aws_secret_access_key" && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      throw UsageError(path + " holds a secret but others may read it: chmod 600 " + path);
    }
    keyIndent = indent;
    if (inWanted) (*found)[key] = trim(text.substr(separator + 1));
  }
  return found;
}

std::optional<std::string> valueOf(const std::optional<Section>& section, const char* key) {
  if (!section) return std::nullopt;
  const auto it = section->find(key);
  if (it == section->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string awsCredentialsPath() {
  return pathFrom("AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials");
}

std::string awsConfigPath() { return pathFrom("AWS_CONFIG_FILE", "/.aws/config"); }

std::optional<AwsProfile> loadAwsProfile(const std::string& name) {
  const std::string credentialsPath = awsCredentialsPath();
  const std::string configPath = awsConfigPath();
  const auto credentials = readSection(credentialsPath, name, false);
  const auto config = readSection(configPath, name, true);
  if (!credentials && !config) return std::nullopt;

  AwsProfile profile;
  profile.name = name;
  profile.configOrigin = "profile " + name + " of " + configPath;
  // The key pair and its token from one section, never half from each file.
  const bool fromCredentials = valueOf(credentials, "aws_access_key_id").has_value() ||
                               valueOf(credentials, "aws_secret_access_key").has_value() ||
                               valueOf(credentials, "aws_session_token").has_value();
  const auto& keys = fromCredentials ? credentials : config;
  profile.credentialsOrigin =
      "profile " + name + " of " + (fromCredentials ? credentialsPath : configPath);
  profile.accessKeyId = valueOf(keys, "aws_access_key_id");
  profile.secret = valueOf(keys, "aws_secret_access_key");
  profile.sessionToken = valueOf(keys, "aws_session_token");
  if (profile.accessKeyId.has_value() != profile.secret.has_value()) {
    throw UsageError(profile.credentialsOrigin + " has " +
                     (profile.secret ? "aws_secret_access_key without aws_access_key_id"
                                     : "aws_access_key_id without aws_secret_access_key"));
  }
  if (profile.sessionToken && !profile.secret) {
    throw UsageError(profile.credentialsOrigin +
                     " has aws_session_token without the key pair it belongs to");
  }
  profile.region = valueOf(config, "region");
  profile.endpointUrl = valueOf(config, "endpoint_url");
  return profile;
}

}  // namespace vok::tools
