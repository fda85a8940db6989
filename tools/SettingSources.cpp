#include "SettingSources.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "AwsSharedFiles.h"
#include "ConfigFile.h"

namespace vok::tools {

namespace {

struct Sourced {
  std::string value;
  std::string origin;  // the place, for messages: "VOK_HOST", "profile ceph of FILE"
  // An https or path style that an endpoint URL gave with its host: it
  // counts only where that host is the one used.
  bool withHost = false;
};

// One place's settings, by the config file's key names (and
// "session-token", which only the AWS sources give).
using Layer = std::map<std::string, Sourced>;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string withHome(std::string path) {
  const char* home = std::getenv("HOME");
  if (path.rfind("~/", 0) == 0 && home != nullptr) path = home + path.substr(1);
  return path;
}

// http://HOST[:PORT] or https://HOST[:PORT], with or without a final "/":
// the host id and the scheme. The value is not repeated in the message: it
// may hold user information.
void addEndpoint(Layer& layer, const std::string& url, const std::string& origin) {
  const auto separator = url.find("://");
  const std::string scheme = separator == std::string::npos ? "" : lower(url.substr(0, separator));
  std::string host = separator == std::string::npos ? "" : url.substr(separator + 3);
  if (!host.empty() && host.back() == '/') host.pop_back();
  const bool plain = std::none_of(host.begin(), host.end(), [](char c) {
    return c == '/' || c == '?' || c == '#' || c == '@' ||
           std::isspace(static_cast<unsigned char>(c)) != 0 ||
           std::iscntrl(static_cast<unsigned char>(c)) != 0;
  });
  if ((scheme != "http" && scheme != "https") || host.empty() || !plain) {
    throw UsageError(origin +
                     " wants http://HOST[:PORT] or https://HOST[:PORT], without a path (the "
                     "value is not repeated)");
  }
  layer["host"] = {host, origin};
  layer["https"] = {scheme == "https" ? "true" : "false", origin, true};
  // BUCKET.ADDRESS names no host: S3 tools address such an endpoint in path
  // style, and so does vok.
  const std::string name = host.substr(0, host.rfind(':'));
  if (host.front() == '[' || name.find_first_not_of("0123456789.") == std::string::npos) {
    layer["path-style"] = {"true", origin, true};
  }
}

Layer vokLayer(const ConfigProfile& profile) {
  const std::string origin = "profile " + profile.name + " of " + profile.path;
  Layer layer;
  for (const auto& [key, value] : profile.values) layer[key] = {value, origin};
  for (const char* key : {"https", "path-style"}) {
    if (auto on = profile.flag(key)) layer[key].value = *on ? "true" : "false";
  }
  for (const char* key : {"ca-file", "secret-file"}) {
    if (auto it = layer.find(key); it != layer.end()) it->second.value = withHome(it->second.value);
  }
  return layer;
}

Layer awsLayer(const AwsProfile& profile) {
  Layer layer;
  if (profile.accessKeyId) layer["access-key"] = {*profile.accessKeyId, profile.credentialsOrigin};
  if (profile.secret) layer["secret"] = {*profile.secret, profile.credentialsOrigin};
  if (profile.sessionToken) {
    layer["session-token"] = {*profile.sessionToken, profile.credentialsOrigin};
  }
  if (profile.region) layer["region"] = {*profile.region, profile.configOrigin};
  if (profile.endpointUrl) {
    addEndpoint(layer, *profile.endpointUrl, "endpoint_url in " + profile.configOrigin);
  }
  return layer;
}

Layer vokVariables() {
  Layer layer;
  if (auto host = variable("VOK_HOST")) layer["host"] = {*host, "VOK_HOST"};
  if (auto id = variable("VOK_ACCESS_KEY_ID")) layer["access-key"] = {*id, "VOK_ACCESS_KEY_ID"};
  if (auto secret = variable("VOK_SECRET_ACCESS_KEY")) {
    layer["secret"] = {*secret, "VOK_SECRET_ACCESS_KEY"};
  }
  return layer;
}

Layer awsVariables() {
  Layer layer;
  const auto id = variable("AWS_ACCESS_KEY_ID");
  const auto secret = variable("AWS_SECRET_ACCESS_KEY");
  const auto token = variable("AWS_SESSION_TOKEN");
  if (id.has_value() != secret.has_value()) {
    throw UsageError(id ? "AWS_ACCESS_KEY_ID is set without AWS_SECRET_ACCESS_KEY"
                        : "AWS_SECRET_ACCESS_KEY is set without AWS_ACCESS_KEY_ID");
  }
  if (token && !secret) {
    throw UsageError(
        "AWS_SESSION_TOKEN is set without the key pair it belongs to (AWS_ACCESS_KEY_ID and "
        "AWS_SECRET_ACCESS_KEY)");
  }
  if (id) {
    layer["access-key"] = {*id, "AWS_ACCESS_KEY_ID"};
    layer["secret"] = {*secret, "AWS_SECRET_ACCESS_KEY"};
  }
  if (token) layer["session-token"] = {*token, "AWS_SESSION_TOKEN"};
  if (auto region = variable("AWS_REGION")) {
    layer["region"] = {*region, "AWS_REGION"};
  } else if (auto fallback = variable("AWS_DEFAULT_REGION")) {
    layer["region"] = {*fallback, "AWS_DEFAULT_REGION"};
  }
  if (auto url = variable("AWS_ENDPOINT_URL")) addEndpoint(layer, *url, "AWS_ENDPOINT_URL");
  return layer;
}

std::string notFound(const std::string& name, const std::string& namedBy, bool s3) {
  std::string reason = "no profile " + name + " in " + configFilePath();
  if (s3)
    return reason + ", " + awsCredentialsPath() + " or " + awsConfigPath() + " (" + namedBy + ")";
  return reason + " (" + namedBy + "; the shared files of S3 tools, " + awsCredentialsPath() +
         " and " + awsConfigPath() + ", are read under --service-profile s3)";
}

// The first layer that holds `key`, and its place in `layers`.
std::pair<const Sourced*, std::size_t> first(const std::vector<Layer>& layers,
                                             const std::string& key) {
  for (std::size_t at = 0; at < layers.size(); ++at) {
    if (auto it = layers[at].find(key); it != layers[at].end()) return {&it->second, at};
  }
  return {nullptr, layers.size()};
}

// Where a value of the config file's `key` came from, in the words of a
// message about it: "--region", "region in profile ceph of FILE", "AWS_REGION".
std::string named(const std::string& key, const Sourced& from) {
  if (from.origin.rfind("profile ", 0) == 0) return key + " in " + from.origin;
  return from.origin;
}

bool regionName(const std::string& text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
  });
}

// The sources in the order they count, the first that has a value winning.
std::vector<Layer> layersOf(const std::string& explicitName,
                            const std::optional<std::string>& chosenName,
                            const std::optional<ConfigProfile>& vokSection, bool s3) {
  // The profile a name chose: vok's section, else the shared files'.
  const auto namedLayer = [&](const std::string& name, const std::string& namedBy) {
    if (vokSection) return vokLayer(*vokSection);
    if (auto shared = s3 ? loadAwsProfile(name) : std::nullopt) return awsLayer(*shared);
    throw UsageError(notFound(name, namedBy, s3));
  };
  std::vector<Layer> layers;
  if (!explicitName.empty()) layers.push_back(namedLayer(explicitName, "--profile"));
  layers.push_back(vokVariables());
  if (s3) layers.push_back(awsVariables());
  if (explicitName.empty()) {
    if (chosenName) {
      layers.push_back(namedLayer(*chosenName, "VOK_PROFILE"));
    } else {
      if (vokSection) layers.push_back(vokLayer(*vokSection));
      if (s3) {
        const auto sharedName = variable("AWS_PROFILE");
        if (auto shared = loadAwsProfile(sharedName.value_or("default"))) {
          layers.push_back(awsLayer(*shared));
        } else if (sharedName) {
          throw UsageError("no profile " + *sharedName + " in " + awsCredentialsPath() + " or " +
                           awsConfigPath() + " (AWS_PROFILE)");
        }
      }
    }
  }

  return layers;
}

using Given = std::function<bool(const std::string& flag)>;
// The value of the first of the layers that has it, when no flag gave it.
const Sourced* plainValue(const std::vector<Layer>& layers, const Given& given, const char* flag,
                          const char* key) {
  if (given(flag)) return nullptr;
  return first(layers, key).first;
}

// The host, and https and path-style, which count only beside it.
void resolveHost(const std::vector<Layer>& layers, const Given& given, GlobalOptions& options) {
  std::size_t hostLayer = layers.size();
  if (given("--host")) {
    options.hostOrigin = "--host";
  } else if (auto [from, at] = first(layers, "host"); from != nullptr) {
    options.host = from->value;
    options.hostOrigin = from->origin;
    hostLayer = at;
  } else {
    options.host = "localhost:9000";
    options.hostOrigin = "the default";
  }
  const auto hostBound = [&](const char* flag, const char* key, bool& value) {
    if (given(flag)) return;
    for (std::size_t at = 0; at < layers.size(); ++at) {
      const auto it = layers[at].find(key);
      if (it == layers[at].end() || (it->second.withHost && at != hostLayer)) continue;
      value = it->second.value == "true";
      return;
    }
  };
  hostBound("--https", "https", options.https);
  hostBound("--path-style", "path-style", options.pathStyle);
}

void resolvePlain(const std::vector<Layer>& layers, const Given& given, GlobalOptions& options) {
  // The rest come from flags and vok's config file alone.
  if (const Sourced* from = plainValue(layers, given, "--acl", "acl")) {
    options.acl = from->value;
    options.aclGiven = true;
  }
  if (const Sourced* from = plainValue(layers, given, "--part-size", "part-size"))
    options.partSize = from->value;
  if (const Sourced* from = plainValue(layers, given, "--ca-file", "ca-file"))
    options.caFile = from->value;
  if (const Sourced* from = plainValue(layers, given, "--parts-in-flight", "parts-in-flight")) {
    try {
      options.partsInFlight = std::stoi(from->value);
    } catch (const std::exception&) {
      throw UsageError(named("parts-in-flight", *from) + " wants a number");
    }
  }
}

void resolveSignature(const std::vector<Layer>& layers, const Given& given, bool s3,
                      GlobalOptions& options) {
  options.signatureOrigin = "--signature";
  if (const Sourced* from = plainValue(layers, given, "--signature", "signature")) {
    options.signature = from->value;
    options.signatureOrigin = named("signature", *from);
  } else if (!given("--signature")) {
    options.signature = s3 ? "v4" : "v2";
    options.signatureOrigin = s3 ? "the default of --service-profile s3" : "the default";
  }
  options.signature = lower(options.signature);
  if (options.signature != "v2" && options.signature != "v4") {
    throw UsageError(options.signatureOrigin + " wants v2 or v4");
  }

  options.regionOrigin = "--region";
  if (const Sourced* from = plainValue(layers, given, "--region", "region")) {
    options.region = from->value;
    options.regionOrigin = named("region", *from);
  } else if (!given("--region")) {
    options.region = "us-east-1";
    options.regionOrigin = "the default";
  }
  if (!regionName(options.region)) {
    throw UsageError(options.regionOrigin +
                     " wants a region name of letters, digits, \"-\", \"_\" and \".\" "
                     "(us-east-1)");
  }
}

void resolveKeyPair(const std::vector<Layer>& layers, const Given& given, GlobalOptions& options) {
  // The key pair: each half from the first place that has it, as a flag may
  // name the key id and a variable hold the secret; the session token only
  // from the secret's place.
  if (given("--access-key")) {
    options.accessKeyOrigin = "--access-key";
  } else if (const Sourced* from = first(layers, "access-key").first) {
    options.accessKey = from->value;
    options.accessKeyOrigin = from->origin;
  }
  if (given("--secret-file")) {
    options.secretFileOrigin = "--secret-file";
    return;
  }
  for (const Layer& layer : layers) {
    if (auto it = layer.find("secret-file"); it != layer.end()) {
      options.secretFile = it->second.value;
      options.secretFileOrigin = named("secret-file", it->second);
    } else if (auto secret = layer.find("secret"); secret != layer.end()) {
      options.secret = secret->second.value;
      options.secretOrigin = secret->second.origin;
    } else {
      continue;
    }
    if (auto token = layer.find("session-token"); token != layer.end()) {
      options.sessionToken = token->second.value;
      options.sessionTokenOrigin = token->second.origin;
    }
    return;
  }
}

}  // namespace

void resolveSettings(const Given& given, GlobalOptions& options) {
  const std::string explicitName = options.profile;
  const auto chosenName = variable("VOK_PROFILE");
  const std::optional<ConfigProfile> vokSection =
      loadConfigProfile(!explicitName.empty() ? explicitName : chosenName.value_or("default"));

  // First, since it decides whether the AWS sources count at all.
  if (auto name = vokSection ? vokSection->get("service-profile") : std::nullopt;
      name && !given("--service-profile")) {
    options.serviceProfile = *name;
  }
  const bool s3 = options.serviceProfile == "s3";
  const std::vector<Layer> layers = layersOf(explicitName, chosenName, vokSection, s3);
  resolveHost(layers, given, options);
  resolvePlain(layers, given, options);
  resolveSignature(layers, given, s3, options);
  resolveKeyPair(layers, given, options);
}

}  // namespace vok::tools
