// A round trip against a local emulator started in this process: a private
// bucket, requests signed by the application's token generator, an upload
// with Content-Md5, a download, the object's headers and a service error.
#include <openssl/rand.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "emulator/Emulator.h"
#include "vok/vok.h"

namespace {

// 24 random bytes make exactly 32 base64 characters, with no padding. The result is empty if the
// generator fails.
std::string randomSecret() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  return VOKTool::base64forData(bytes, sizeof bytes);
}

// Response and error are independent: a service error can come with a response, so both may be
// printed on the same line.
void printReply(const char* what, const VOKHTTPResponsePtr& response, const VOKErrorPtr& error) {
  std::cout << "-- " << what << ": ";
  if (response) std::cout << "HTTP " << response->statusCode();
  if (error) std::cout << (response ? ", " : "") << error->description();
  std::cout << "\n";
}

}  // namespace

int main() {
  // The secret stays with the application and the service; the library only
  // ever sees the finished Authorization values.
  const std::string accessKeyId = "demo-key";
  const std::string secret = randomSecret();
  vok::emulator::EmulatorOptions options;
  // The emulator gets the same key pair that the token function below signs with; if they
  // differed, the signed requests would not match.
  options.accessKeyId = accessKeyId;
  options.secretAccessKey = secret;
  options.defaultAccess = vok::emulator::BucketAccess::Private;
  vok::emulator::Emulator emulator(options);
  emulator.start();
  std::cout << "emulator listening on " << emulator.hostId() << "\n";

  VOKLog::enableLog(true);
  auto client = VOKClient::sharedInstanceManage();
  client->setGlobalDefaultBucketHostId(emulator.hostId());
  client->setGlobalDefaultBucketAcl(ACL_PRIVATE);
  // The strings are captured by value, so the function the shared client holds does not depend on
  // locals of main.
  client->setGenerateToken([accessKeyId, secret](const std::string& method, const std::string& md5,
                                                 const std::string& type, const std::string& date,
                                                 const std::string& headers,
                                                 const std::string& resource) {
    // The first four fields each end in a newline, but nothing is put between headers and
    // resource. The string must be built exactly as the service builds it, or the signatures
    // differ.
    const std::string toSign =
        method + "\n" + md5 + "\n" + type + "\n" + date + "\n" + headers + resource;
    return "VOK " + accessKeyId + ":" + VOKTool::calBase64Sha1WithData(toSign, secret);
  });

  auto bucket = VOKBucket::initWithBucket("sample");
  auto object = VOKObject::initWithBucket(bucket, "hello.txt");
  // A failed step is counted and the demo goes on, so one run reports on all four requests.
  int failures = 0;

  // Upload.
  auto body = VOKBuffer::make("Hello from vok!\n");
  // The MD5 is computed from the same buffer that is set as the body below, so the two must be
  // changed together.
  auto put = object->constructRequestWithMethod(
      HTTP_HEADER_FIELD_METHOD_PUT, VOKTool::largeDataMD5(body), "text/plain",
      VOKStringMap{{"x-vok-meta-author", "demo"}}, "sample", "hello.txt", nullptr);
  put.setValue(std::to_string(body->size()), HTTP_HEADER_FIELD_CONTENT_LENGTH);
  put.setHTTPBody(body);
  VOKHTTPResponsePtr response;
  VOKErrorPtr error;
  VOKTool::executeHttpRequest(put, response, error);
  printReply("PUT /sample/hello.txt", response, error);
  failures += error ? 1 : 0;

  // Download.
  auto get = object->constructRequestWithMethod("GET", "", "", std::nullopt, "sample", "hello.txt",
                                                nullptr);
  // Cleared before each request, so that an error left from an earlier step is not counted again.
  error = nullptr;
  auto data = VOKTool::executeHttpRequest(get, response, error);
  printReply("GET /sample/hello.txt", response, error);
  if (data && !error) std::cout << "   body: " << data->view();
  // A reply without an error is not enough: the bytes must equal those uploaded.
  failures += (error || !data || data->view() != body->view()) ? 1 : 0;

  // Headers only.
  auto head = object->constructRequestWithMethod("HEAD", "", "", std::nullopt, "sample",
                                                 "hello.txt", nullptr);
  error = nullptr;
  auto headers = VOKTool::executeHttpHeadRequest(head, response, error);
  printReply("HEAD /sample/hello.txt", response, error);
  if (headers) {
    for (const auto& [name, value] : *headers) std::cout << "   " << name << ": " << value << "\n";
  }
  failures += error ? 1 : 0;

  // A service error: the object does not exist.
  auto missing = object->constructRequestWithMethod("GET", "", "", std::nullopt, "sample",
                                                    "no-such-key", nullptr);
  error = nullptr;
  VOKTool::executeHttpRequest(missing, response, error);
  printReply("GET /sample/no-such-key (expected to fail)", response, error);
  // The test is turned round here: only an error with code 404 passes, and success or any other
  // error counts as a failure.
  failures += (error && error->code() == 404) ? 0 : 1;

  VOKLog::enableLog(false);
  // The emulator is stopped only after the last request has returned, as each call above needs it
  // running.
  emulator.stop();
  std::cout << (failures == 0 ? "demo finished: all steps behaved as expected\n"
                              : "demo finished with unexpected results\n");
  // The exit status repeats the printed verdict, so a script can run the demo as a check.
  return failures == 0 ? 0 : 1;
}
