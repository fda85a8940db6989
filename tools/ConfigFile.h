// ~/.config/vok/config ($XDG_CONFIG_HOME/vok/config): named profiles of
// settings, as INI sections ("[default]", "[work]") of "key = value" lines
// ("#" and ";" start comments). The profile is chosen with --profile or
// VOK_PROFILE, else "default" when the file has one; SettingSources.h says
// which of its values count.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vok::tools {

struct ConfigProfile {
  std::string name;
  std::string path;                           // the file it came from
  std::map<std::string, std::string> values;  // key -> value, keys as listed below

  std::optional<std::string> get(const std::string& key) const;
  // "yes"/"no" style values; throws UsageError naming the key otherwise.
  std::optional<bool> flag(const std::string& key) const;
};

// The keys a profile may hold.
inline constexpr const char* kConfigKeys[] = {
    "host",       "access-key", "secret-file",     "secret",    "https",           "ca-file",
    "path-style", "acl",        "service-profile", "part-size", "parts-in-flight", "signature",
    "region"};

// The config file's path: $XDG_CONFIG_HOME/vok/config, XDG_CONFIG_HOME
// defaulting to ~/.config.
std::string configFilePath();

// Profile `name` of the file; nullopt when the file or the section is
// absent. Throws UsageError, with a reason that never holds a value of the
// file, for a file that cannot be read, a line that is no "key = value", an
// unknown key, and a "secret" in a file that others may read.
std::optional<ConfigProfile> loadConfigProfile(const std::string& name);

}  // namespace vok::tools
