// An application configured for a TLS endpoint: every request and resource
// URL of the client uses https://, and the service's certificate is always
// verified, here against the CA file of a private deployment (without one,
// against the system's store).
//
//   VOK_HOST=... VOK_ACCESS_KEY_ID=... VOK_SECRET_ACCESS_KEY=... tls_client BUCKET CA_FILE
#include <iostream>
#include <string>

#include "Setup.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tls_client BUCKET CA_FILE\n";
    return 2;
  }
  if (!example::configureClient()) return 2;
  auto client = VOKClient::sharedInstanceManage();
  client->setUseHTTPS(true);
  client->setCAFile(argv[2]);

  auto bucket = VOKBucket::initWithBucket(argv[1]);
  auto note = VOKData::initWithBucket(bucket, "examples/tls.txt");
  const std::string text = "sent over TLS\n";
  note->setData(VOKBuffer::make(text), "text/plain");
  VOKErrorPtr error;
  note->upload(error);
  if (error) {
    // A certificate that fails verification ends here, before anything is sent.
    std::cerr << "upload: " << example::describe(error) << "\n";
    return 1;
  }
  const VOKBufferPtr body = note->get(error);
  if (!body || body->str() != text) {
    std::cerr << "download: " << example::describe(error) << "\n";
    return 1;
  }
  std::cout << "round trip over TLS: " << body->size() << " bytes\n";
  std::cout
      << "signed URL: "
      << note->getResourceURL(example::env("VOK_ACCESS_KEY_ID"), 60).value_or("(none)").substr(0, 8)
      << "...\n";
  return 0;
}
