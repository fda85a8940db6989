#pragma once

#include <curl/curl.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vok::emulator::testing {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct HttpReply {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string, CaseLess> headers;
  std::string body;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // The text of <name> in an XML body, or empty.
  std::string xml(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent with Content-Length
  long timeoutMs = 30000;
};

// Sends one request with plain libcurl on a new connection.
HttpReply send(const HttpRequest& request);
HttpReply send(std::string method, std::string url, std::vector<std::string> headers = {},
               std::optional<std::string> body = std::nullopt);

// A libcurl easy handle kept between requests, so they share a connection.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  HttpReply send(const HttpRequest& request);

 private:
  CURL* curl_;
};

// The URL of an object on the shared test emulator.
std::string objectUrl(const std::string& bucket, const std::string& key);

// Writes bytes on a new TCP connection and reads until the server closes it
// or the timeout passes.
std::string rawExchange(int port, const std::string& bytes, long timeoutMs = 10000);

std::string base64(const std::string& bytes);
std::string md5Base64(const std::string& bytes);
std::string md5Hex(const std::string& bytes);
std::string hmacSha1Base64(const std::string& key, const std::string& data);
std::string httpDate(long long secondsFromNow = 0);

}  // namespace vok::emulator::testing
