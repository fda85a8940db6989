// Requests signed by botocore (Debian's python3-botocore), an S3 signer
// that shares no code with vok or its emulator, sent by a small Python
// script over real sockets.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vok::emulator::testing {

struct BotocoreRequest {
  std::string name;  // for failure messages
  std::string method = "GET";
  std::string url;  // path and query as they go on the wire
  std::map<std::string, std::string> headers;
  std::string body;
  std::string sign = "header";  // "header", "query", "v2" or "v2-query"
  std::string accessKey;
  std::string secret;
  std::string region = "us-east-1";
  long long expires = 300;                             // of a signed URL, seconds
  std::optional<std::string> payload;                  // signed instead of the body's SHA-256
  std::optional<std::string> sendBody;                 // sent instead of the body signed
  std::map<std::string, std::string> unsignedHeaders;  // added after signing
};

struct BotocoreReply {
  long status = 0;
  std::string body;
  std::string url;  // path and query sent
  // The text of <name> in the XML body, entities decoded; empty when absent.
  std::string xml(const std::string& name) const;
};

// Runs the requests in order, one connection each. On a failure to run the
// script (no /usr/bin/python3, no botocore) the test fails and the replies
// are empty.
std::vector<BotocoreReply> sendWithBotocore(const std::vector<BotocoreRequest>& requests);

// The V4 rule for a path: every byte but A-Z a-z 0-9 - . _ ~ and / as %XX.
std::string encodePath(const std::string& text);

}  // namespace vok::emulator::testing
