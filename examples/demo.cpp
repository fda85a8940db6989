// Builds a signed request for a sample bucket and prints it, with the
// library's debug log lines.
#include <iostream>

#include "vok/vok.h"

int main() {
  VOKLog::enableLog(true);
  auto client = VOKClient::sharedInstanceManage();
  client->setGlobalDefaultBucketHostId("localhost:8080");
  // The application signs; the library never sees the secret.
  client->setGenerateToken([](const std::string& method, const std::string& md5,
                              const std::string& type, const std::string& date,
                              const std::string& headers, const std::string& resource) {
    const std::string toSign = method + "\n" + md5 + "\n" + type + "\n" + date + "\n" + headers +
                               resource;
    return "VOK demo-key:" + VOKTool::calBase64Sha1WithData(toSign, "demo-secret");
  });

  auto bucket = VOKBucket::initWithBucket("sample");
  auto object = VOKObject::initWithBucket(bucket, "hello.txt");
  auto request = object->constructRequestWithMethod(
      "PUT", VOKTool::calBase64Md5summ("hello"), "text/plain",
      VOKStringMap{{"x-vok-meta-author", "demo"}}, "sample", "hello.txt", nullptr);

  std::cout << request.HTTPMethod() << " " << request.URL() << "\n";
  for (const auto& [name, value] : request.headers()) {
    std::cout << name << ": " << (name == HTTP_HEADER_FIELD_AUTH ? VOKLog::maskText() : value)
              << "\n";
  }
  return 0;
}
