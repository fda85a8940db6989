// The shared credentials and config files that S3 tools read
// (~/.aws/credentials and ~/.aws/config, or the files AWS_SHARED_CREDENTIALS_FILE
// and AWS_CONFIG_FILE name), read as those tools read them: a profile NAME is
// the credentials file's [NAME] and the config file's [profile NAME] ([default]
// in both for "default"); "key = value" or "key: value" lines, keys in any
// letter case, "#" and ";" comments on lines of their own, and lines indented
// under a key (nested settings such as "s3 =") belonging to that key.
#pragma once

#include <optional>
#include <string>

namespace vok::tools {

struct AwsProfile {
  std::string name;
  std::optional<std::string> accessKeyId;   // aws_access_key_id
  std::optional<std::string> secret;        // aws_secret_access_key
  std::optional<std::string> sessionToken;  // aws_session_token
  std::optional<std::string> region;        // region (config file only)
  std::optional<std::string> endpointUrl;   // endpoint_url (config file only)
  // "profile NAME of FILE": where the key pair was found, and where the
  // region and endpoint were; for messages, never a value.
  std::string credentialsOrigin;
  std::string configOrigin;
};

// $AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials; $AWS_CONFIG_FILE,
// else ~/.aws/config ("~/" stands for the home folder in both variables).
std::string awsCredentialsPath();
std::string awsConfigPath();

// Profile `name` of the two files; nullopt when neither file has it (a file
// that is not there has no profile). The key pair comes from the
// credentials file's section when that has one, else from the config
// file's. Throws UsageError, with a reason that never holds a value of the
// files, for a file that cannot be read, a line that is no "key = value",
// a key before any section, a secret in a file that others may read, and a
// key id without a secret or a secret without a key id.
std::optional<AwsProfile> loadAwsProfile(const std::string& name);

}  // namespace vok::tools
