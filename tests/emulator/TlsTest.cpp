// The emulator over TLS, checked with plain libcurl against throw-away
// certificates.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <memory>
#include <string>

#include "PlainHttp.h"
#include "TestCertificates.h"
#include "emulator/Emulator.h"

namespace vok::emulator::testing {
namespace {

using namespace std::chrono_literals;

// Buckets are addressed as BUCKET.vok.localhost: a wildcard directly under
// "localhost" matches nothing.
constexpr const char* kEndpoint = "vok.localhost";

// The wildcard covers bucket hosts such as b.vok.localhost, which is the form TlsTest::url builds;
// without it, each verified request here would fail on the host name.
vok::test::ServerCertificateOptions endpointCertificate() {
  vok::test::ServerCertificateOptions o;
  o.dnsNames = {"localhost", std::string("*.") + kEndpoint};
  return o;
}

// The transport result and the HTTP status are kept apart: when the handshake fails, result holds
// the curl error, and status stays 0 because no response came.
struct TlsReply {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl may call this many times for one body, so it appends. Returning anything but the full
// byte count would make libcurl abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

TlsReply sendTls(const std::string& method, const std::string& url, const std::string& caFile,
                 const std::string* body = nullptr) {
  TlsReply reply;
  CURL* curl = curl_easy_init();
  // An empty Expect header stops libcurl from sending "Expect: 100-continue" with a large body and
  // waiting for the answer.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);  // trust this authority only
  // This changes only the method word. The body comes from POSTFIELDS below, so a PUT is sent the
  // way libcurl sends a POST.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (body != nullptr) {
    // libcurl does not copy this data, so body must live until the transfer is done. The size is
    // given explicitly because the bodies may contain zero bytes, at which a plain C string would
    // end.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  reply.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The header list is also used by reference and can be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// Returns an emulator that is already listening, so callers can ask for its port at once. A
// certificate the emulator cannot use makes start() throw here.
std::unique_ptr<Emulator> tlsEmulator(const vok::test::ServerCertificate& cert) {
  EmulatorOptions o;
  o.endpointHost = kEndpoint;
  o.tlsCertFile = cert.certFile;
  o.tlsKeyFile = cert.keyFile;
  auto emu = std::make_unique<Emulator>(o);
  emu->start();
  return emu;
}

class TlsTest : public ::testing::Test {
 protected:
  std::string url(const Emulator& emu, const std::string& key) const {
    return "https://b." + std::string(kEndpoint) + ":" + std::to_string(emu.port()) + "/" + key;
  }
  // GoogleTest builds a new fixture for each test, so each gets its own authority. As a member it
  // outlives the emulators, which are locals of the test bodies.
  vok::test::TestCertificates certs_;
};

TEST_F(TlsTest, ObjectsRoundTripOverTls) {
  auto emu = tlsEmulator(certs_.issue("server", endpointCertificate()));
  const std::string small = "over tls";
  std::string large(3 << 20, '\0');
  // The values repeat every 251 bytes (0, 131, 11 and so on). 251 is prime, so blocks of a
  // power-of-two size that were swapped or lost would not line up with the pattern.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  for (const std::string* body : {&small, static_cast<const std::string*>(&large)}) {
    SCOPED_TRACE(body->size());
    const auto put = sendTls("PUT", url(*emu, "k"), certs_.caFile(), body);
    ASSERT_EQ(put.result, CURLE_OK) << curl_easy_strerror(put.result);
    EXPECT_EQ(put.status, 200);
    const auto get = sendTls("GET", url(*emu, "k"), certs_.caFile());
    ASSERT_EQ(get.result, CURLE_OK) << curl_easy_strerror(get.result);
    EXPECT_EQ(get.status, 200);
    EXPECT_TRUE(get.body == *body);
  }
  // Two rounds of PUT and GET give four entries, so index 2 is the PUT of the large body.
  ASSERT_TRUE(emu->waitForJournal(4, 20s));
  const auto j = emu->journal();
  EXPECT_EQ(j[2].bodyMD5, md5Hex(large));
  // The TLS port speaks no plain HTTP.
  const auto plain =
      send("GET", "http://b." + std::string(kEndpoint) + ":" + std::to_string(emu->port()) + "/k");
  EXPECT_NE(plain.result, CURLE_OK);
  EXPECT_EQ(plain.status, 0);
}

TEST_F(TlsTest, AClientLeavingADelayedReplyIsNoticedAtOnce) {
  auto emu = tlsEmulator(certs_.issue("server", endpointCertificate()));
  emu->putObject("b", "k", "late");
  Fault f;
  // With no target pattern set, the delay is expected to hit the one GET this test sends.
  f.kind = FaultKind::Delay;
  f.delay = 60s;
  emu->addFault(f);
  CURL* curl = curl_easy_init();
  // libcurl copies string options such as the URL and the CA path, so these temporaries may end
  // with the statement.
  curl_easy_setopt(curl, CURLOPT_URL, url(*emu, "k").c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, certs_.caFile().c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 300L);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OPERATION_TIMEDOUT);
  curl_easy_cleanup(curl);  // closes the connection
  ASSERT_TRUE(emu->waitForJournal(1, 20s));
  const auto e = emu->journal().front();
  EXPECT_TRUE(e.clientClosedEarly);
  // The entry must end well before the 60s delay would have run out, which shows that the server
  // noticed the close and did not sleep through it.
  EXPECT_LT(e.end - e.arrival, 15s);
}

TEST_F(TlsTest, ClientsRefuseCertificatesTheyCannotVerify) {
  certs_.addAuthority("other");
  // Each case spoils one thing only. The first certificate is good but the client trusts another
  // authority; the expired one keeps the right names and the trusted authority.
  struct Case {
    std::string name;
    vok::test::ServerCertificateOptions cert;
    std::string trusted;  // the authority the client trusts
  } cases[] = {
      {"signed by an authority the client does not trust", endpointCertificate(), "other"},
      {"for another host name", {"elsewhere.test", {"elsewhere.test"}, {}, false}, "ca"},
      {"expired", {"localhost", endpointCertificate().dnsNames, {"127.0.0.1"}, true}, "ca"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto emu = tlsEmulator(certs_.issue("server" + std::to_string(++n), c.cert));
    emu->putObject("b", "k", "secret");
    const auto reply = sendTls("GET", url(*emu, "k"), certs_.caFile(c.trusted));
    EXPECT_EQ(reply.result, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(reply.result);
    // Verification fails before any request is sent, so nothing of the object may reach the
    // client.
    EXPECT_EQ(reply.body, "");
    // The failed handshake was no request, and the emulator goes on.
    if (c.trusted != "ca") {
      const auto ok = sendTls("GET", url(*emu, "k"), certs_.caFile());
      EXPECT_EQ(ok.result, CURLE_OK) << curl_easy_strerror(ok.result);
      EXPECT_EQ(ok.body, "secret");
      ASSERT_TRUE(emu->waitForJournal(1, 20s));
      // Two connections were made but one entry is expected, the one from the client that trusts
      // the right authority.
      EXPECT_EQ(emu->journal().size(), 1u);
    }
  }
}

TEST(TlsOptionsTest, UnusableFilesStopTheStart) {
  vok::test::TestCertificates certs;
  const auto a = certs.issue("a");
  const auto b = certs.issue("b");
  struct Case {
    std::string name;
    // An empty optional leaves the option unset, which differs from a path to a file that does not
    // exist; both must stop the start.
    std::optional<std::string> cert, key;
  } cases[] = {
      {"no key", a.certFile, std::nullopt},
      {"missing certificate", certs.directory().string() + "/none.pem", a.keyFile},
      {"key of another certificate", a.certFile, b.keyFile},
      {"key given as certificate", a.keyFile, a.keyFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatorOptions o;
    o.tlsCertFile = c.cert;
    o.tlsKeyFile = c.key;
    // Construction stands outside EXPECT_THROW, so the error has to come from start() and not from
    // the constructor.
    Emulator emu(o);
    EXPECT_THROW(emu.start(), std::runtime_error);
  }
}

}  // namespace
}  // namespace vok::emulator::testing
