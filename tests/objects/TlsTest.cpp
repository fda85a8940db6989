// https endpoints: a round trip with verified certificates, signed URLs that
// plain libcurl fetches, and every way verification can fail, each a
// transport error that says why, with nothing sent.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <fstream>

#include "ObjectTest.h"
#include "TempDir.h"
#include "TestCertificates.h"
#include "vok/VOKConstants.h"
#include "vok/VOKData.h"
#include "vok/VOKFile.h"
#include "vok/VOKMultipart.h"

using namespace vok::test;

namespace {

// TLS clients take no wildcard directly under "localhost", so the service
// answers to vok.localhost and its buckets to BUCKET.vok.localhost.
constexpr const char* kEndpoint = "vok.localhost";

// The wildcard covers a single label, which is enough for a bucket host such as
// secure.vok.localhost; the bare endpoint needs its own entry because path-style requests go
// there.
ServerCertificateOptions forEndpoint() {
  ServerCertificateOptions options;
  options.commonName = kEndpoint;
  options.dnsNames = {kEndpoint, std::string("*.") + kEndpoint};
  return options;
}

// Returns a server that is already started. Without a certificate the TLS options stay unset and
// it speaks plain HTTP on the same endpoint name.
std::unique_ptr<vok::emulator::Emulator> tlsEmulator(const std::optional<ServerCertificate>& cert) {
  vok::emulator::EmulatorOptions options = EmulatorEnvironment::defaultOptions();
  options.endpointHost = kEndpoint;
  if (cert) {
    options.tlsCertFile = cert->certFile;
    options.tlsKeyFile = cert->keyFile;
  }
  auto server = std::make_unique<vok::emulator::Emulator>(options);
  server->start();
  return server;
}

// This fixture doesn't build on ObjectTest: each test starts its own server, so there is no shared
// emulator to reset. The certificates and the client are made anew for each test.
class Tls : public ::testing::Test {
 protected:
  // Prepares the bucket on the server and a signing handle for it. It also reconfigures the
  // fixture's one client, so the latest call decides the addressing style and CA file for every
  // handle made earlier in the test, and a caller who wants other settings must apply them
  // afterwards.
  std::shared_ptr<VOKData> handle(vok::emulator::Emulator& server, const std::string& bucketName,
                                  const std::string& key, bool pathStyle = false) {
    server.setBucketAccess(bucketName, vok::emulator::BucketAccess::Private);
    auto bucket = VOKBucket::initWithBucket(bucketName);
    bucket->setVokHostId(server.hostId());
    bucket->setAcl(ACL_PRIVATE);
    bucket->setGenerateToken(signingTokenGenerator());
    client->setUseHTTPS(true);
    client->setCAFile(certificates.caFile());
    client->setPathStyle(pathStyle);
    auto data = VOKData::initWithBucket(bucket, key);
    data->setClient(client);
    return data;
  }

  TestCertificates certificates;
  std::shared_ptr<VOKClient> client = VOKClient::init();
};

TEST_F(Tls, ARoundTripInBothAddressingStyles) {
  auto server = tlsEmulator(certificates.issue("server", forEndpoint()));
  // Both passes write the same key, so the second overwrites the first. The x-vok-meta-way value
  // shows which pass stored the object that is read back.
  for (const bool pathStyle : {false, true}) {
    SCOPED_TRACE(pathStyle ? "path style" : "bucket host");
    auto object = handle(*server, "secure", "a/b.txt", pathStyle);
    object->setData(VOKBuffer::make("over tls"), "text/plain");
    object->setMetaKey("x-vok-meta-way", pathStyle ? "path" : "host");
    VOKErrorPtr error;
    object->upload(error);
    ASSERT_FALSE(error) << describe(error);
    const auto body = object->get(error);
    ASSERT_FALSE(error) << describe(error);
    EXPECT_EQ(body->str(), "over tls");
    EXPECT_EQ(server->object("secure", "a/b.txt")->meta.at("x-vok-meta-way"),
              pathStyle ? "path" : "host");
  }
  const auto journal = server->journal();
  ASSERT_FALSE(journal.empty());
  // The first entry belongs to the bucket-host pass and the last to the path-style pass: the
  // bucket moves from the Host header into the target, and the Host becomes the bare endpoint.
  EXPECT_EQ(journal.front().header("Host"), std::string("secure.") + server->hostId());
  EXPECT_EQ(journal.back().header("Host"), server->hostId());
  EXPECT_EQ(journal.back().target, "/secure/a/b.txt");
}

TEST_F(Tls, ASignedURLOverTlsIsFetchedByPlainLibcurl) {
  auto server = tlsEmulator(certificates.issue("server", forEndpoint()));
  server->putObject("links", "doc.txt", "linked");
  auto object = handle(*server, "links", "doc.txt");
  const auto url = object->getResourceURL(kAccessKeyId, 300);
  ASSERT_TRUE(url);
  ASSERT_EQ(url->rfind("https://links.vok.localhost:", 0), 0u) << *url;

  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url->c_str());
  // The CA file is the only thing this client is given besides the URL; it adds no Authorization
  // header, so the signature in the query has to be enough.
  const std::string ca = certificates.caFile();
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // The unary plus turns the lambda into a plain function pointer. It is needed because
  // curl_easy_setopt takes variadic arguments and would otherwise be passed the closure object.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) -> size_t {
        static_cast<std::string*>(out)->append(data, size * n);
        // Returning fewer bytes than were offered would make libcurl stop the transfer with a
        // write error.
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  // libcurl writes the response code through a pointer to long, so a narrower type here would be
  // overrun.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "linked");
}

// The resumable upload takes its scheme, CA file and queue from the file's
// own client: the shared one speaks plain HTTP, which this server refuses.
TEST_F(Tls, AResumableUploadUsesTheFilesOwnClientForEveryRequest) {
  // The test proves something only while the shared client doesn't use HTTPS; otherwise a request
  // sent through the wrong client could not be told apart by its scheme.
  ASSERT_FALSE(VOKClient::sharedInstanceManage()->useHTTPS());
  auto server = tlsEmulator(certificates.issue("server", forEndpoint()));
  // The store path is set through a static method and not on the file, so its directory is held
  // for the whole process instead of ending with this test's locals.
  static TempDir* storeDir = new TempDir();
  VOKMultipart::setProgressStorePath((storeDir->path() / "progress.sqlite3").string());
  TempDir dir;
  // Five bytes short of three blocks gives two full parts and a shorter last one, so the final
  // part's length is tested too.
  std::string content(3 * MULTIPART_UPLOAD_BLOCK_SIZE - 5, '\0');
  // The bytes run 0, 7, 14 and so on modulo 251 and repeat only after 251 bytes. A part stored at
  // a wrong offset therefore shows up unless the shift is a multiple of 251.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const std::string path = dir.write("big.bin", content);

  // This handle is made for its side effects and its bucket: the call opens the bucket on the
  // server and gives the client its HTTPS setting and CA file, which the file below then uses.
  auto template_ = handle(*server, "secure-parts", "big.bin");
  auto file = VOKFile::initWithBucket(template_->bucket(), "big.bin");
  file->setClient(client);
  file->setPath(path, "application/octet-stream");
  Outcome outcome;
  file->resumableUploadWithCallback(outcome.completion(), nullptr);
  ASSERT_TRUE(outcome.wait());
  ASSERT_TRUE(outcome.ok()) << describe(outcome.error());

  const auto stored = server->object("secure-parts", "big.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, content);
  // A TLS-only server journals only what came over TLS: the initiate, three
  // parts and the completion, each signed and answered.
  const auto journal = server->journal();
  // One initiate, three parts and one completion make five; a repeated or extra request would
  // raise the count.
  ASSERT_EQ(journal.size(), 5u);
  EXPECT_EQ(journal.front().target, "/big.bin?uploads");
  EXPECT_EQ(journal.back().target.rfind("/big.bin?uploadId=", 0), 0u);
  for (const auto& entry : journal) {
    EXPECT_EQ(entry.header("Host"), std::string("secure-parts.") + server->hostId());
    EXPECT_TRUE(entry.hasHeader("Authorization"));
    EXPECT_EQ(entry.status, 200) << entry.target;
  }
}

TEST_F(Tls, EveryFailedVerificationIsATransportErrorThatSaysWhyAndSendsNothing) {
  TempDir dir;
  const std::string empty = dir.write("empty.pem", "no certificate here\n");
  // The second authority has to exist before the first case below can have a certificate issued by
  // it. The client is never given its CA file, so that certificate's chain can't be verified.
  certificates.addAuthority("other");
  ServerCertificateOptions otherHost;
  otherHost.commonName = "elsewhere.test";
  otherHost.dnsNames = {"elsewhere.test"};
  // The addresses are cleared so that the certificate names nothing but elsewhere.test.
  otherHost.ipAddresses = {};
  ServerCertificateOptions expired = forEndpoint();
  expired.expired = true;
  struct Case {
    const char* name;
    std::optional<ServerCertificate> served;  // nullopt: the server speaks plain HTTP
    std::string caFile;                       // empty: the test authority
    const char* says;
  };
  // Each case breaks one thing. The two CA file cases serve a valid certificate for the right
  // host, so only the client's CA file can be the cause; the last one serves no certificate at
  // all.
  const Case cases[] = {
      {"another authority", certificates.issue("foreign", forEndpoint(), "other"), "",
       "certificate"},
      {"another host name", certificates.issue("elsewhere", otherHost), "", "certificate"},
      {"expired", certificates.issue("old", expired), "", "certificate"},
      {"CA file missing", certificates.issue("server2", forEndpoint()),
       (dir.path() / "none.pem").string(), "certificate"},
      {"CA file without a certificate", certificates.issue("server3", forEndpoint()), empty,
       "certificate"},
      {"no TLS at the endpoint", std::nullopt, "", "SSL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = tlsEmulator(c.served);
    auto object = handle(*server, "strict", "k");
    // This must follow handle(), which sets the test authority's CA file on the same client and
    // would undo the override. For the same reason the next case starts with the right file again.
    if (!c.caFile.empty()) client->setCAFile(c.caFile);
    VOKErrorPtr error;
    object->setData(VOKBuffer::make("secret bytes"), "text/plain");
    object->upload(error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), VOK_TRANSPORT_ERROR_DOMAIN);
    // The lookup is guarded because at() throws on a missing key; an error without a message then
    // fails the check below instead of ending the test with an exception.
    const std::string message =
        error->details().count(ERROR_MESSAGE) ? error->details().at(ERROR_MESSAGE) : std::string();
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    // A plain server sees the handshake's bytes, never the request.
    for (const auto& entry : server->journal()) {
      EXPECT_NE(entry.method, "PUT") << "the request reached the server";
    }
    // The stored state is checked as well as the journal, so an upload that got through would be
    // noticed even if its entry was not yet recorded.
    EXPECT_FALSE(server->object("strict", "k"));
  }
}

}  // namespace
