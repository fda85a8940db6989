// What every example does first: point the shared client at the service and
// give it a token generator. The host id and the key pair come from the
// environment, as a real application would take them from its settings.
#pragma once

#include <cstdlib>
#include <iostream>
#include <string>

#include <vok/vok.h>

namespace example {

inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// VOK_HOST ("localhost:9000" for `vok serve`), VOK_ACCESS_KEY_ID and
// VOK_SECRET_ACCESS_KEY. False (and a message) when one is missing.
inline bool configureClient() {
  const std::string host = env("VOK_HOST");
  const std::string keyId = env("VOK_ACCESS_KEY_ID");
  const std::string secret = env("VOK_SECRET_ACCESS_KEY");
  if (host.empty() || keyId.empty() || secret.empty()) {
    std::cerr << "set VOK_HOST, VOK_ACCESS_KEY_ID and VOK_SECRET_ACCESS_KEY\n";
    return false;
  }
  auto client = VOKClient::sharedInstanceManage();
  client->setGlobalDefaultBucketHostId(host);
  client->setGlobalDefaultBucketAcl(ACL_PRIVATE);
  // The library never sees the secret: it hands this function the six
  // strings to sign and sends what comes back as the Authorization header.
  client->setGenerateToken([keyId, secret](const std::string& method, const std::string& md5,
                                           const std::string& type, const std::string& date,
                                           const std::string& headers,
                                           const std::string& resource) {
    const std::string toSign =
        method + "\n" + md5 + "\n" + type + "\n" + date + "\n" + headers + resource;
    return "VOK " + keyId + ":" + VOKTool::calBase64Sha1WithData(toSign, secret);
  });
  return true;
}

// "Code: Message (HTTP status)" for a service error, the message otherwise.
inline std::string describe(const VOKErrorPtr& error) {
  if (!error) return "no error";
  const auto& d = error->details();
  auto field = [&](const char* name) {
    const auto it = d.find(name);
    return it == d.end() ? std::string() : it->second;
  };
  if (error->domain() == VOK_SERVICE_ERROR_DOMAIN) {
    return field("Code") + ": " + field("Message") + " (HTTP " + std::to_string(error->code()) +
           ")";
  }
  return error->domain() + " " + std::to_string(error->code()) + ": " + field(ERROR_MESSAGE);
}

}  // namespace example
