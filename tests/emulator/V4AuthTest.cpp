// Signature V4: the verifier against the published examples, and requests
// signed by botocore (an implementation that is neither ours nor the
// emulator's) sent to the emulator over sockets, accepted and refused.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Botocore.h"
#include "EmulatorEnvironment.h"
#include "PlainHttp.h"
#include "emulator/Md5.h"
#include "emulator/SignatureV4.h"

namespace vok::emulator::testing {
namespace {

using namespace std::chrono_literals;
using vok::test::kAccessKeyId;
using vok::test::kSecretAccessKey;

// The published examples' account, day and host.
constexpr const char* kExampleKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kExampleDate = "20130524T000000Z";
constexpr const char* kExampleScope = "20130524/us-east-1/s3/aws4_request";
constexpr const char* kExampleHost = "examplebucket.s3.amazonaws.com";
constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const SysSeconds kExampleTime = std::chrono::sys_days{std::chrono::year{2013} / 5 / 24};

SignatureV4 exampleVerifier() { return SignatureV4(kExampleKeyId, kExampleSecret, "us-east-1"); }

// GET /test.txt with Range: bytes=0-9, signed in the header.
struct ExampleGet {
  HeaderList headers = {{"Host", kExampleHost},
                        {"Range", "bytes=0-9"},
                        {"x-amz-content-sha256", kEmptySha256},
                        {"x-amz-date", kExampleDate}};
  std::string authorization =
      std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/") + kExampleScope +
      ",SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
      "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41";

  SignatureV4::Verdict verify(SysSeconds now = kExampleTime) const {
    return exampleVerifier().verifyHeader(authorization, {"GET", "/test.txt", &headers}, now);
  }
};

// The same object by a URL valid for a day.
const std::string kExampleQuery =
    "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-"
    "1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders="
    "host";
const std::string kExampleUrlSignature =
    "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";

std::string detail(const SignatureV4::Verdict& v, const std::string& name) {
  for (const auto& [n, value] : v.details) {
    if (n == name) return value;
  }
  return {};
}

TEST(SignatureV4Vectors, HeaderFormOfThePublishedExample) {
  const ExampleGet example;
  const auto signed_ = SignatureV4::sign(kExampleSecret, "GET", "/test.txt", example.headers,
                                         {"host", "range", "x-amz-content-sha256", "x-amz-date"},
                                         kEmptySha256, kExampleDate, kExampleScope, false);
  EXPECT_EQ(signed_.canonicalRequest,
            std::string("GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
                        "x-amz-content-sha256:") +
                kEmptySha256 + "\nx-amz-date:20130524T000000Z\n\n" +
                "host;range;x-amz-content-sha256;x-amz-date\n" + kEmptySha256);
  EXPECT_EQ(signed_.stringToSign,
            std::string("AWS4-HMAC-SHA256\n20130524T000000Z\n") + kExampleScope +
                "\n7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(signed_.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  const auto v = example.verify();
  EXPECT_TRUE(v.ok) << v.code << ": " << v.message;
  // Within the allowed skew either way, and no further.
  EXPECT_TRUE(example.verify(kExampleTime + 15min).ok);
  EXPECT_TRUE(example.verify(kExampleTime - 15min).ok);
  EXPECT_EQ(example.verify(kExampleTime + 15min + 1s).code, "RequestTimeTooSkewed");
  EXPECT_EQ(example.verify(kExampleTime - 15min - 1s).code, "RequestTimeTooSkewed");
}

TEST(SignatureV4Vectors, QueryFormOfThePublishedExample) {
  const HeaderList headers = {{"Host", kExampleHost}};
  const auto signed_ =
      SignatureV4::sign(kExampleSecret, "GET", "/test.txt?" + kExampleQuery, headers, {"host"},
                        "UNSIGNED-PAYLOAD", kExampleDate, kExampleScope, true);
  EXPECT_EQ(signed_.canonicalRequest, "GET\n/test.txt\n" + kExampleQuery +
                                          "\nhost:" + kExampleHost + "\n\nhost\nUNSIGNED-PAYLOAD");
  EXPECT_EQ(signed_.signature, kExampleUrlSignature);

  const SignatureV4::Request url{
      "GET", "/test.txt?" + kExampleQuery + "&X-Amz-Signature=" + kExampleUrlSignature, &headers};
  const auto v = exampleVerifier().verifyQuery(url, kExampleTime + 1h);
  EXPECT_TRUE(v.ok) << v.code << ": " << v.message;
  EXPECT_TRUE(exampleVerifier().verifyQuery(url, kExampleTime + 86400s).ok);
  const auto expired = exampleVerifier().verifyQuery(url, kExampleTime + 86401s);
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(expired.code, "AccessDenied");
  EXPECT_EQ(expired.message, "Request has expired");
  // The parameters may come in any order: the canonical query sorts them.
  const SignatureV4::Request shuffled{
      "GET",
      "/test.txt?X-Amz-Signature=" + kExampleUrlSignature +
          "&X-Amz-SignedHeaders=host&X-Amz-Expires=86400&X-Amz-Date=20130524T000000Z&X-Amz-"
          "Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-"
          "Algorithm=AWS4-HMAC-SHA256",
      &headers};
  EXPECT_TRUE(exampleVerifier().verifyQuery(shuffled, kExampleTime).ok);
}

TEST(SignatureV4Vectors, SeedSignatureOfThePublishedChunkedUpload) {
  const HeaderList headers = {{"Host", "s3.amazonaws.com"},
                              {"x-amz-date", kExampleDate},
                              {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                              {"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
                              {"Content-Encoding", "aws-chunked"},
                              {"x-amz-decoded-content-length", "66560"},
                              {"Content-Length", "66824"}};
  const std::string authorization =
      std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/") + kExampleScope +
      ", SignedHeaders=content-encoding;content-length;host;x-amz-content-sha256;x-amz-date;"
      "x-amz-decoded-content-length;x-amz-storage-class, "
      "Signature=4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9";
  const auto v = exampleVerifier().verifyHeader(
      authorization, {"PUT", "/examplebucket/chunkObject.txt", &headers}, kExampleTime);
  EXPECT_TRUE(v.ok) << v.code << ": " << v.message;
}

TEST(SignatureV4Vectors, AMismatchGivesBackWhatTheEmulatorSigned) {
  ExampleGet example;
  example.headers[1].second = "bytes=0-10";
  const auto v = example.verify();
  EXPECT_EQ(v.status, 403);
  EXPECT_EQ(v.code, "SignatureDoesNotMatch");
  EXPECT_NE(detail(v, "CanonicalRequest").find("\nrange:bytes=0-10\n"), std::string::npos)
      << detail(v, "CanonicalRequest");
  EXPECT_EQ(detail(v, "StringToSign").rfind("AWS4-HMAC-SHA256\n20130524T000000Z\n", 0), 0u);
  EXPECT_EQ(detail(v, "SignatureProvided"),
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SignatureV4Canonical, PathIsDecodedOnceAndEncodedByTheV4Rule) {
  const std::pair<std::string, std::string> cases[] = {
      {"/test.txt", "/test.txt"},   {"/a b", "/a%20b"},         {"/a%20b", "/a%20b"},
      {"/a+b", "/a%2Bb"},           {"/%7Ekey~", "/~key~"},     {"/a%2Fb", "/a/b"},
      {"/100%25", "/100%25"},       {"/%c3%bc/x", "/%C3%BC/x"}, {"/\xc3\xbc", "/%C3%BC"},
      {"/a//b/../c", "/a//b/../c"},  // no normalisation
      {"/%2525", "/%2525"},          // decoded once only
  };
  for (const auto& [path, canonical] : cases) {
    EXPECT_EQ(SignatureV4::canonicalUri(path), canonical) << path;
  }
}

TEST(SignatureV4Canonical, QueryIsEncodedAndSortedByNameThenValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"uploads", "uploads="},
      {"uploadId=abc&partNumber=2", "partNumber=2&uploadId=abc"},
      {"prefix=a/b c&list-type=2", "list-type=2&prefix=a%2Fb%20c"},
      {"continuation-token=ab%2Bc%3D", "continuation-token=ab%2Bc%3D"},
      {"b=2&a=2&a=1", "a=1&a=2&b=2"},
      {"marker=%7e", "marker=~"},
      {"X-Amz-Signature=1&a=", "X-Amz-Signature=1&a="},
  };
  for (const auto& [query, canonical] : cases) {
    EXPECT_EQ(SignatureV4::canonicalQuery(query, false), canonical) << query;
  }
  EXPECT_EQ(SignatureV4::canonicalQuery("X-Amz-Signature=1&a=", true), "a=");
}

TEST(SignatureV4Canonical, HeaderValuesAreTrimmedFoldedAndJoined) {
  const HeaderList headers = {{"X-Amz-Meta-A", "  one   two\t three  "},
                              {"x-amz-meta-b", "1"},
                              {"X-AMZ-META-B", "2"},
                              {"Host", "h"}};
  EXPECT_EQ(SignatureV4::canonicalHeaders(headers, {"host", "x-amz-meta-a", "x-amz-meta-b"}),
            "host:h\nx-amz-meta-a:one two three\nx-amz-meta-b:1,2\n");
}

TEST(SignatureV4Refusals, EachMistakeHasItsOwnAnswer) {
  struct Case {
    std::string name;
    std::function<void(ExampleGet&)> change;
    int status;
    std::string code;
    std::string detailName = {}, detailValue = {};
  };
  const auto replace = [](std::string& s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
  };
  const Case cases[] = {
      {"region", [&](ExampleGet& e) { replace(e.authorization, "us-east-1", "eu-west-1"); }, 400,
       "AuthorizationHeaderMalformed", "Region", "us-east-1"},
      {"service", [&](ExampleGet& e) { replace(e.authorization, "/s3/", "/ec2/"); }, 400,
       "AuthorizationHeaderMalformed"},
      {"scope day other than x-amz-date's",
       [&](ExampleGet& e) { replace(e.authorization, "/20130524/", "/20130523/"); }, 400,
       "AuthorizationHeaderMalformed"},
      {"credential without its terminator",
       [&](ExampleGet& e) { replace(e.authorization, "/aws4_request", ""); }, 400,
       "AuthorizationHeaderMalformed"},
      {"no SignedHeaders",
       [&](ExampleGet& e) {
         replace(e.authorization, "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,", "");
       },
       400, "AuthorizationHeaderMalformed"},
      {"SignedHeaders not sorted",
       [&](ExampleGet& e) { replace(e.authorization, "host;range", "range;host"); }, 400,
       "AuthorizationHeaderMalformed"},
      {"other algorithm",
       [&](ExampleGet& e) { replace(e.authorization, "HMAC-SHA256", "HMAC-SHA512"); }, 400,
       "InvalidArgument"},
      {"unknown key id",
       [&](ExampleGet& e) { replace(e.authorization, "AKIAIOSFODNN7EXAMPLE", "AKIAOTHER"); }, 403,
       "InvalidAccessKeyId"},
      {"no date", [](ExampleGet& e) { e.headers.pop_back(); }, 403, "AccessDenied"},
      {"date in another form",
       [](ExampleGet& e) { e.headers.back().second = "2013-05-24T00:00:00Z"; }, 403,
       "AccessDenied"},
      {"no payload hash", [](ExampleGet& e) { e.headers.erase(e.headers.begin() + 2); }, 400,
       "InvalidRequest"},
      {"an x-amz- header sent but not signed",
       [](ExampleGet& e) { e.headers.emplace_back("x-amz-meta-late", "1"); }, 403, "AccessDenied",
       "HeadersNotSigned", "x-amz-meta-late"},
      {"host not signed",
       [&](ExampleGet& e) { replace(e.authorization, "SignedHeaders=host;", "SignedHeaders="); },
       403, "AccessDenied", "HeadersNotSigned", "host"},
      {"wrong signature", [&](ExampleGet& e) { replace(e.authorization, "f0e8", "f0e9"); }, 403,
       "SignatureDoesNotMatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExampleGet example;
    c.change(example);
    const auto v = example.verify();
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.code, c.code) << v.message;
    if (!c.detailName.empty()) {
      EXPECT_EQ(detail(v, c.detailName), c.detailValue);
    }
  }
}

TEST(SignatureV4Refusals, SignedUrlParameters) {
  const HeaderList headers = {{"Host", kExampleHost}};
  struct Case {
    std::string name, query;
    int status;
    std::string code;
  } cases[] = {
      {"expires above a week",
       "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-"
       "east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=604801&X-Amz-"
       "SignedHeaders=host&X-Amz-Signature=00",
       400, "AuthorizationQueryParametersError"},
      {"expires not a number",
       "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-"
       "east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=1d&X-Amz-"
       "SignedHeaders=host&X-Amz-Signature=00",
       400, "AuthorizationQueryParametersError"},
      {"no expiry",
       "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-"
       "east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-SignedHeaders=host&X-Amz-"
       "Signature=00",
       400, "AuthorizationQueryParametersError"},
      {"wrong region",
       "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-"
       "west-2%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=60&X-Amz-"
       "SignedHeaders=host&X-Amz-Signature=00",
       400, "AuthorizationQueryParametersError"},
      {"dated later than now",
       "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130525%2Fus-"
       "east-1%2Fs3%2Faws4_request&X-Amz-Date=20130525T000000Z&X-Amz-Expires=60&X-Amz-"
       "SignedHeaders=host&X-Amz-Signature=00",
       403, "AccessDenied"},
      {"a week exactly, wrong signature",
       "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-"
       "east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=604800&X-Amz-"
       "SignedHeaders=host&X-Amz-Signature=00",
       403, "SignatureDoesNotMatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v =
        exampleVerifier().verifyQuery({"GET", "/test.txt?" + c.query, &headers}, kExampleTime);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.code, c.code) << v.message;
  }
}

// Requests signed by botocore against the shared emulator.
class BotocoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vok::test::resetEmulator();
    emu().setBucketAccess("v4", BucketAccess::Private);
    emu().putObject("v4", "obj", "secret bytes");
  }
  void TearDown() override { emu().setClockOffset(0s); }
  static Emulator& emu() { return vok::test::emulator(); }

  static std::string virtualHost(const std::string& key, const std::string& query = {}) {
    return "http://v4." + vok::test::emulatorHostId() + "/" + encodePath(key) +
           (query.empty() ? "" : "?" + query);
  }
  static std::string pathStyle(const std::string& key, const std::string& query = {}) {
    return "http://" + vok::test::emulatorHostId() + "/v4/" + encodePath(key) +
           (query.empty() ? "" : "?" + query);
  }
  static BotocoreRequest request(std::string name, std::string method, std::string url) {
    BotocoreRequest r;
    r.name = std::move(name);
    r.method = std::move(method);
    r.url = std::move(url);
    r.accessKey = kAccessKeyId;
    r.secret = kSecretAccessKey;
    return r;
  }
};

TEST_F(BotocoreTest, SignedRequestsAreAccepted) {
  struct Case {
    BotocoreRequest request;
    long status;
    std::string body = {};
  };
  auto put = [](BotocoreRequest r, std::string body) {
    r.body = std::move(body);
    return r;
  };
  auto with = [](BotocoreRequest r, std::map<std::string, std::string> headers) {
    r.headers = std::move(headers);
    return r;
  };
  auto unsignedPayload = [](BotocoreRequest r) {
    r.payload = "UNSIGNED-PAYLOAD";
    return r;
  };
  auto query = [](BotocoreRequest r, long long expires = 300) {
    r.sign = "query";
    r.expires = expires;
    return r;
  };
  auto v2 = [](BotocoreRequest r, std::string how = "v2") {
    r.sign = std::move(how);
    return r;
  };
  const std::vector<Case> cases = {
      {request("GET, virtual-host style", "GET", virtualHost("obj")), 200, "secret bytes"},
      {request("GET, path style", "GET", pathStyle("obj")), 200, "secret bytes"},
      {request("HEAD", "HEAD", virtualHost("obj")), 200},
      {with(request("range", "GET", pathStyle("obj")), {{"Range", "bytes=0-5"}}), 206, "secret"},
      {with(put(request("PUT with type and metadata", "PUT", virtualHost("put/typed")), "typed"),
            {{"Content-Type", "text/plain"}, {"x-amz-meta-colour", "blue"}}),
       200},
      {with(put(request("header value with runs of blanks", "PUT", pathStyle("put/blanks")), "b"),
            {{"x-amz-meta-note", "a   b  c"}}),
       200},
      {unsignedPayload(
           put(request("PUT, UNSIGNED-PAYLOAD", "PUT", pathStyle("put/unsigned")), "not hashed")),
       200},
      {put(request("PUT, empty body", "PUT", virtualHost("put/empty")), ""), 200},
      {put(request("PUT of 5 MiB, hashed while it arrives", "PUT", pathStyle("put/large")),
           std::string(5 << 20, 'a')),
       200},
      {request("initiate a multipart upload", "POST", virtualHost("mp", "uploads")), 200},
      {request("list with parameters", "GET",
               "http://v4." + vok::test::emulatorHostId() +
                   "/?list-type=2&prefix=put%2F&max-keys=5&delimiter=%2F"),
       200},
      {request("list with a continuation token", "GET",
               "http://" + vok::test::emulatorHostId() +
                   "/v4?list-type=2&continuation-token=cHV0L2I%3D"),
       200},
      {with(request("copy named in x-amz-copy-source", "PUT", virtualHost("put/copied")),
            {{"x-amz-copy-source", "/v4/obj"}}),
       200},
      {query(request("signed URL, virtual-host style", "GET", virtualHost("obj"))), 200,
       "secret bytes"},
      {query(request("signed URL, path style, valid a week", "GET", pathStyle("obj")), 604800), 200,
       "secret bytes"},
      {query(put(request("signed URL for a PUT", "PUT", pathStyle("put/by-url")), "by url")), 200},
      {v2(request("six-string form (AWS ID:SIG)", "GET", pathStyle("obj"))), 200, "secret bytes"},
      {v2(with(
           put(request("six-string form over x-amz- headers", "PUT", pathStyle("put/v2")), "v2"),
           {{"x-amz-meta-colour", "red"}})),
       200},
      {v2(request("six-string signed URL", "GET", pathStyle("obj")), "v2-query"), 200,
       "secret bytes"},
  };
  std::vector<BotocoreRequest> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  const auto replies = sendWithBotocore(requests);
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].request.name + " (" + replies[i].url + ")");
    EXPECT_EQ(replies[i].status, cases[i].status) << replies[i].body;
    if (!cases[i].body.empty()) {
      EXPECT_EQ(replies[i].body, cases[i].body);
    }
  }
  EXPECT_EQ(emu().object("v4", "put/typed")->data, "typed");
  EXPECT_EQ(emu().object("v4", "put/typed")->contentType, "text/plain");
  EXPECT_EQ(emu().object("v4", "put/typed")->meta["x-amz-meta-colour"], "blue");
  EXPECT_EQ(emu().object("v4", "put/v2")->meta["x-amz-meta-colour"], "red");
  EXPECT_EQ(emu().object("v4", "put/unsigned")->data, "not hashed");
  EXPECT_EQ(emu().object("v4", "put/by-url")->data, "by url");
  EXPECT_EQ(emu().object("v4", "put/empty")->data, "");
  EXPECT_EQ(emu().object("v4", "put/large")->data.size(), 5u << 20);
  EXPECT_EQ(emu().object("v4", "put/copied")->data, "secret bytes");
}

TEST_F(BotocoreTest, KeysOfAnyBytesRoundTripInBothStyles) {
  const std::vector<std::string> keys = {"a b+c", "\xc3\xbc/\xc3\xb1", "100%",      "x~y=z&w",
                                         "a//b",  "dot./../x",         "tab\there", "%2F"};
  std::vector<BotocoreRequest> requests;
  for (const auto& key : keys) {
    auto put = request("PUT " + key, "PUT", virtualHost(key));
    put.body = "body of " + key;
    requests.push_back(put);
    requests.push_back(request("GET " + key, "GET", pathStyle(key)));
  }
  const auto replies = sendWithBotocore(requests);
  ASSERT_EQ(replies.size(), requests.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(replies[2 * i].status, 200) << replies[2 * i].body;
    EXPECT_EQ(replies[2 * i + 1].body, "body of " + keys[i]);
    const auto stored = emu().object("v4", keys[i]);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->data, "body of " + keys[i]);
  }
}

TEST_F(BotocoreTest, MultipartUploadSignedThroughout) {
  const auto started = sendWithBotocore({request("initiate", "POST", pathStyle("big", "uploads"))});
  ASSERT_EQ(started.size(), 1u);
  const std::string id = started[0].xml("UploadId");
  ASSERT_FALSE(id.empty()) << started[0].body;
  auto part = request("part 1", "PUT", virtualHost("big", "partNumber=1&uploadId=" + id));
  part.body = "part one";
  const auto parts = sendWithBotocore({part});
  ASSERT_EQ(parts.size(), 1u);
  ASSERT_EQ(parts[0].status, 200) << parts[0].body;
  auto complete = request("complete", "POST", pathStyle("big", "uploadId=" + id));
  complete.body = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"" +
                  md5Hex("part one") + "\"</ETag></Part></CompleteMultipartUpload>";
  const auto done = sendWithBotocore({complete});
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, 200) << done[0].body;
  EXPECT_EQ(emu().object("v4", "big")->data, "part one");
}

TEST_F(BotocoreTest, RefusalsAnswerAsS3Does) {
  struct Case {
    BotocoreRequest request;
    std::chrono::seconds clockOffset;
    long status;
    std::string code;
    std::string detailName = {}, detailValue = {};
  };
  auto change = [](BotocoreRequest r, const std::function<void(BotocoreRequest&)>& f) {
    f(r);
    return r;
  };
  const auto get = request("", "GET", virtualHost("obj"));
  const auto put = change(request("", "PUT", pathStyle("refused")), [](auto& r) { r.body = "x"; });
  const std::vector<Case> cases = {
      {change(get, [](auto& r) { r.secret = "wrong"; }), 0s, 403, "SignatureDoesNotMatch"},
      {change(get, [](auto& r) { r.accessKey = "NOBODY"; }), 0s, 403, "InvalidAccessKeyId"},
      {change(get, [](auto& r) { r.region = "eu-west-1"; }), 0s, 400,
       "AuthorizationHeaderMalformed", "Region", "us-east-1"},
      {change(get,
              [](auto& r) {
                r.region = "eu-west-1";
                r.sign = "query";
              }),
       0s, 400, "AuthorizationQueryParametersError", "Region", "us-east-1"},
      {get, 16min, 403, "RequestTimeTooSkewed"},
      {get, -16min, 403, "RequestTimeTooSkewed"},
      {get, 14min, 200, ""},
      {change(get,
              [](auto& r) {
                r.sign = "query";
                r.expires = 60;
              }),
       61s, 403, "AccessDenied"},
      {change(get,
              [](auto& r) {
                r.sign = "query";
                r.expires = 604801;
              }),
       0s, 400, "AuthorizationQueryParametersError"},
      {change(put, [](auto& r) { r.sendBody = "y"; }), 0s, 400, "XAmzContentSHA256Mismatch",
       "S3ComputedContentSHA256", sha256Hex("y")},
      {change(put,
              [](auto& r) {
                r.body = std::string(5 << 20, 'a');
                r.sendBody = r.body.substr(1) + "b";
              }),
       0s, 400, "XAmzContentSHA256Mismatch", "ClientComputedContentSHA256",
       sha256Hex(std::string(5 << 20, 'a'))},
      {change(put, [](auto& r) { r.payload = sha256Hex("y"); }), 0s, 400,
       "XAmzContentSHA256Mismatch", "ClientComputedContentSHA256", sha256Hex("y")},
      {change(get, [](auto& r) { r.payload = sha256Hex("y"); }), 0s, 400,
       "XAmzContentSHA256Mismatch"},
      {change(put, [](auto& r) { r.payload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"; }), 0s, 501,
       "NotImplemented"},
      {change(put,
              [](auto& r) {
                r.unsignedHeaders = {{"x-amz-meta-late", "1"}};
              }),
       0s, 403, "AccessDenied", "HeadersNotSigned", "x-amz-meta-late"},
      {change(put, [](auto& r) { r.payload = "not-a-hash"; }), 0s, 400, "InvalidArgument"},
      {change(get,
              [](auto& r) {
                r.sign = "query";
                r.unsignedHeaders = {{"Authorization", "VOK id:signature"}};
              }),
       0s, 400, "InvalidArgument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " at " + std::to_string(c.clockOffset.count()) + " s");
    emu().setClockOffset(c.clockOffset);
    const auto replies = sendWithBotocore({c.request});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, c.status) << replies[0].body;
    EXPECT_EQ(replies[0].xml("Code"), c.code);
    if (!c.detailName.empty()) {
      EXPECT_EQ(replies[0].xml(c.detailName), c.detailValue);
    }
  }
  EXPECT_FALSE(emu().object("v4", "refused").has_value());
}

TEST_F(BotocoreTest, AMismatchShowsTheCanonicalRequestBotocoreShouldHaveSigned) {
  auto wrong = request("wrong secret", "GET", pathStyle("a b", "list-type=2&prefix=x%2Fy"));
  wrong.secret = "wrong";
  const auto replies = sendWithBotocore({wrong});
  ASSERT_EQ(replies.size(), 1u);
  const std::string canonical = replies[0].xml("CanonicalRequest");
  EXPECT_EQ(canonical.rfind("GET\n/v4/a%20b\nlist-type=2&prefix=x%2Fy\nhost:", 0), 0u)
      << replies[0].body;
  EXPECT_NE(canonical.find("\nhost;x-amz-content-sha256;x-amz-date\n"), std::string::npos);
  EXPECT_EQ(replies[0].xml("StringToSign").rfind("AWS4-HMAC-SHA256\n", 0), 0u);
  EXPECT_EQ(replies[0].xml("StringToSign").substr(replies[0].xml("StringToSign").rfind('\n') + 1),
            sha256Hex(canonical));
}

// An emulator of its own that takes one scheme only.
TEST(SignatureSchemeTest, OneSchemeOnlyRefusesTheOtherAsS3Does) {
  struct Case {
    SignatureCheck check;
    std::string sign;
    long status;
    std::string code;
  } cases[] = {
      {SignatureCheck::V4, "header", 200, ""},
      {SignatureCheck::V4, "query", 200, ""},
      {SignatureCheck::V4, "v2", 400, "InvalidRequest"},
      {SignatureCheck::V4, "v2-query", 400, "InvalidRequest"},
      {SignatureCheck::V2, "v2", 200, ""},
      {SignatureCheck::V2, "header", 400, "InvalidRequest"},
      {SignatureCheck::V2, "query", 400, "InvalidRequest"},
  };
  for (const auto check : {SignatureCheck::V4, SignatureCheck::V2}) {
    EmulatorOptions o = vok::test::EmulatorEnvironment::defaultOptions();
    o.signatures = check;
    o.region = "eu-central-1";
    o.buckets = {{"closed", BucketAccess::Private}, {"open", BucketAccess::PublicRead}};
    Emulator emu(o);
    emu.start();
    emu.putObject("closed", "k", "v");
    emu.putObject("open", "k", "v");
    const std::string url = "http://localhost:" + std::to_string(emu.port()) + "/closed/k";
    std::vector<BotocoreRequest> requests;
    std::vector<const Case*> expected;
    for (const auto& c : cases) {
      if (c.check != check) continue;
      BotocoreRequest r;
      r.name = c.sign;
      r.url = url;
      r.sign = c.sign;
      r.accessKey = kAccessKeyId;
      r.secret = kSecretAccessKey;
      r.region = "eu-central-1";
      requests.push_back(r);
      expected.push_back(&c);
    }
    const auto replies = sendWithBotocore(requests);
    ASSERT_EQ(replies.size(), requests.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
      SCOPED_TRACE(std::string(signatureCheckName(check)) + " only, signed " + expected[i]->sign);
      EXPECT_EQ(replies[i].status, expected[i]->status) << replies[i].body;
      EXPECT_EQ(replies[i].xml("Code"), expected[i]->code);
    }
    // Unsigned requests still pass where the bucket lets them.
    EXPECT_EQ(send("GET", "http://open.localhost:" + std::to_string(emu.port()) + "/k").status,
              200);
  }
}

}  // namespace
}  // namespace vok::emulator::testing
