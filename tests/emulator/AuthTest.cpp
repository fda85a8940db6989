// Signatures, signed URLs, clock skew and bucket access levels.
#include <gtest/gtest.h>

#include <ctime>

#include "EmulatorEnvironment.h"
#include "PlainHttp.h"

namespace vok::emulator::testing {
namespace {

using vok::test::kAccessKeyId;
using vok::test::kSecretAccessKey;

// Sends signed, presigned and anonymous requests to an emulator and checks the status and the
// error code of each reply. Signed starts as a valid GET of priv/obj; a test changes the fields it
// cares about, and send() computes the signature from the final values, so one changed field is
// the one cause of a refusal. presignedUrl carries the signature in the query instead of a header.
// AuthTest prepares the shared emulator before each test, while AuthConfigTest starts its own
// because it needs other options.
struct Signed {
  std::string method = "GET";
  std::string bucket = "priv";
  std::string key = "obj";  // may carry a query
  std::string md5, type;
  std::vector<std::pair<std::string, std::string>> vokHeaders;  // already lower case, sorted
  // Taken when the object is created, so a Signed that is kept too long before sending would
  // itself run into the skew limit.
  std::string date = httpDate();
  std::string secret = kSecretAccessKey;
  std::string accessKeyId = kAccessKeyId;
  std::optional<std::string> body;
  std::vector<std::string> extraHeaders;
  bool pathStyle = false;               // localhost:PORT/BUCKET/KEY
  std::optional<std::string> resource;  // signed instead of /BUCKET/KEY

  HttpReply send() const {
    std::string canonical;
    // Nothing is sorted or lower-cased here: the headers are signed just as listed, so the caller
    // has to supply them in canonical form.
    for (const auto& [n, v] : vokHeaders) canonical += n + ":" + v + "\n";
    // Empty fields keep their line. The default request signs GET, two empty lines, the date and
    // /priv/obj, that is "GET\n\n\nDATE\n/priv/obj".
    const std::string toSign = method + "\n" + md5 + "\n" + type + "\n" + date + "\n" + canonical +
                               resource.value_or("/" + bucket + "/" + key);
    std::vector<std::string> headers = {
        "Authorization: VOK " + accessKeyId + ":" + hmacSha1Base64(secret, toSign), "Date: " + date,
        "Content-Type: " + type};
    // An empty digest is not sent as a header, though its empty line stays in the signed text.
    if (!md5.empty()) headers.push_back("Content-Md5: " + md5);
    for (const auto& [n, v] : vokHeaders) headers.push_back(n + ": " + v);
    // These are sent but take no part in the signature.
    headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
    const std::string url = pathStyle
                                ? "http://" + vok::test::emulatorHostId() + "/" + bucket + "/" + key
                                : objectUrl(bucket, key);
    // The qualifier is needed because a plain send would find this member function instead of the
    // free one.
    return testing::send(method, url, headers, body);
  }
};

std::string presignedUrl(const std::string& bucket, const std::string& key, long long expires,
                         const std::string& secret = kSecretAccessKey) {
  // The expiry time in epoch seconds stands where a header signature has the date; digest and type
  // are empty.
  const std::string sig =
      hmacSha1Base64(secret, "GET\n\n\n" + std::to_string(expires) + "\n/" + bucket + "/" + key);
  std::string encoded;
  // Of the Base64 characters only these three need escaping in a query, where a bare plus may be
  // read as a space: "a+b=" becomes "a%2Bb%3D".
  for (char ch : sig) {
    if (ch == '+')
      encoded += "%2B";
    else if (ch == '/')
      encoded += "%2F";
    else if (ch == '=')
      encoded += "%3D";
    else
      encoded.push_back(ch);
  }
  // The key may not carry a query of its own, since a question mark is added here.
  return objectUrl(bucket, key) + "?VOKAccessKeyId=" + kAccessKeyId +
         "&Expires=" + std::to_string(expires) + "&Signature=" + encoded;
}

// The leading colons matter: inside this namespace a plain testing would name
// vok::emulator::testing, not the GoogleTest namespace.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vok::test::resetEmulator();
    emu().setBucketAccess("priv", BucketAccess::Private);
    emu().putObject("priv", "obj", "secret bytes");
  }
  // The emulator is shared between tests, so an offset left in place would make later requests
  // look skewed.
  void TearDown() override { emu().setClockOffset(std::chrono::seconds(0)); }
  Emulator& emu() { return vok::test::emulator(); }
};

TEST_F(AuthTest, PathStyleRequestsSignTheSameResource) {
  // The argument is a copy, so put and keyOnly themselves stay in virtual-host style.
  const auto path = [](Signed s) {
    s.pathStyle = true;
    return s;
  };
  Signed put;
  put.method = "PUT";
  put.key = "path-put";
  put.body = "by path";
  Signed keyOnly;
  // The path sent is /priv/obj but the signature covers /obj. The refusal shows that the bucket
  // belongs in the signed resource even when it is already in the path.
  keyOnly.resource = "/obj";
  struct Case {
    std::string name;
    Signed request;
    long status;
    std::string code;
  } cases[] = {
      {"get", path(Signed{}), 200, ""},
      {"put", path(put), 200, ""},
      {"signed over the path without the bucket", path(keyOnly), 403, "SignatureDoesNotMatch"},
      {"virtual-host style signed the same way", Signed{}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = c.request.send();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.xml("Code"), c.code);
  }
  // The object is found under path-put, so the bucket was taken off the path and did not become
  // part of the key.
  EXPECT_EQ(emu().object("priv", "path-put")->data, "by path");
  // Private buckets stay private in either style.
  EXPECT_EQ(send("GET", "http://" + vok::test::emulatorHostId() + "/priv/obj").status, 403);
}

TEST_F(AuthTest, SignedRequestsPassAndMismatchesAreRefused) {
  const std::string body = "new";
  struct Case {
    std::string name;
    Signed request;
    long status;
    std::string code;
  } cases[] = {
      {"get", Signed{}, 200, ""},
      {"put with digest, type and metadata",
       [&] {
         Signed s;
         s.method = "PUT";
         s.key = "up";
         s.md5 = md5Base64(body);
         s.type = "text/plain";
         s.vokHeaders = {{"x-vok-meta-a", "1"}, {"x-vok-meta-b", "2"}};
         s.body = body;
         return s;
       }(),
       200, ""},
      {"query is part of the resource",
       [] {
         Signed s;
         s.method = "POST";
         s.key = "obj?uploads";
         return s;
       }(),
       200, ""},
      {"wrong secret",
       [] {
         Signed s;
         s.secret = "other";
         return s;
       }(),
       403, "SignatureDoesNotMatch"},
      {"unknown access key",
       [] {
         Signed s;
         s.accessKeyId = "NOBODY";
         return s;
       }(),
       403, "InvalidAccessKeyId"},
      {"signed a header that is not x-vok-",
       [] {
         Signed s;
         // Both headers are sent as well as signed, so the mismatch comes only from the emulator
         // leaving x-other out of the text it signs.
         s.vokHeaders = {{"x-other", "2"}, {"x-vok-meta-a", "1"}};  // signed as if it counted
         return s;
       }(),
       403, "SignatureDoesNotMatch"},
      {"date 16 minutes ahead",
       [] {
         Signed s;
         // The offset is in seconds: 16 * 60 = 960 is refused in both directions and 14 * 60 = 840
         // behind is accepted, so the limit lies between. The signature covers the shifted date
         // and is correct, which leaves the date as the only cause.
         s.date = httpDate(16 * 60);
         return s;
       }(),
       403, "RequestTimeTooSkewed"},
      {"date 16 minutes behind",
       [] {
         Signed s;
         s.date = httpDate(-16 * 60);
         return s;
       }(),
       403, "RequestTimeTooSkewed"},
      {"date 14 minutes behind",
       [] {
         Signed s;
         s.date = httpDate(-14 * 60);
         return s;
       }(),
       200, ""},
      {"date not an HTTP date",
       [] {
         Signed s;
         // This text is signed correctly too. A date that cannot be parsed is answered with
         // AccessDenied, not with the skew code.
         s.date = "yesterday";
         return s;
       }(),
       403, "AccessDenied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = c.request.send();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.xml("Code"), c.code);
  }
  EXPECT_EQ(emu().object("priv", "up")->data, body);
}

TEST_F(AuthTest, SkewIsMeasuredAgainstTheEmulatorClock) {
  // The emulator now runs an hour ahead, so a date of the real present looks 3600 seconds old.
  // Adding the same 3600 seconds below brings it back in line.
  emu().setClockOffset(std::chrono::hours(1));
  EXPECT_EQ(Signed{}.send().xml("Code"), "RequestTimeTooSkewed");
  Signed s;
  s.date = httpDate(3600);
  EXPECT_EQ(s.send().status, 200);
}

TEST_F(AuthTest, SignedUrls) {
  const long long now = std::time(nullptr);
  EXPECT_EQ(send("GET", presignedUrl("priv", "obj", now + 60)).body, "secret bytes");
  auto expired = send("GET", presignedUrl("priv", "obj", now - 60));
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(expired.xml("Code"), "AccessDenied");
  auto wrong = send("GET", presignedUrl("priv", "obj", now + 60, "other"));
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.xml("Code"), "SignatureDoesNotMatch");
  // Signed for one key, used for another.
  const std::string forObj = presignedUrl("priv", "obj", now + 60);
  // The query is cut from the question mark on and put behind another key, so the signature covers
  // /priv/obj while the request names /priv/obj2. The fixture does not store obj2, and the answer
  // is still about the signature, not about a missing key.
  const std::string otherKey = objectUrl("priv", "obj2") + forObj.substr(forObj.find('?'));
  EXPECT_EQ(send("GET", otherKey).xml("Code"), "SignatureDoesNotMatch");
}

TEST_F(AuthTest, AccessLevelsDecideWhichAnonymousRequestsPass) {
  struct Case {
    BucketAccess access;
    std::string method;
    long status;
  } cases[] = {
      {BucketAccess::Private, "GET", 403},
      {BucketAccess::Private, "HEAD", 403},
      {BucketAccess::Private, "PUT", 403},
      {BucketAccess::PublicRead, "GET", 200},
      {BucketAccess::PublicRead, "HEAD", 200},
      {BucketAccess::PublicRead, "PUT", 403},
      {BucketAccess::PublicRead, "DELETE", 403},
      {BucketAccess::PublicReadWrite, "PUT", 200},
      {BucketAccess::PublicReadWrite, "DELETE", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(bucketAccessName(c.access)) + " " + c.method);
    // Level and object are set again for each row, because the PUT and DELETE rows change or
    // remove the object.
    emu().setBucketAccess("levels", c.access);
    emu().putObject("levels", "o", "x");
    auto reply = send(c.method, objectUrl("levels", "o"), {},
                      c.method == "PUT" ? std::optional<std::string>("y") : std::nullopt);
    EXPECT_EQ(reply.status, c.status);
    // A reply to HEAD has no body, so there is no error code to read.
    if (c.status == 403 && c.method != "HEAD") {
      EXPECT_EQ(reply.xml("Code"), "AccessDenied");
    }
  }
}

// Without an Authorization header this bucket would serve the GET. Once a header is present it has
// to be right, even where none is needed.
TEST_F(AuthTest, AuthorizationIsVerifiedEvenOnPublicBuckets) {
  emu().setBucketAccess("open", BucketAccess::PublicReadWrite);
  emu().putObject("open", "obj", "x");
  Signed s;
  s.bucket = "open";
  s.secret = "wrong";
  EXPECT_EQ(s.send().xml("Code"), "SignatureDoesNotMatch");
}

TEST(AuthConfigTest, ConfiguredBucketsOnlyWhenAutoCreateIsOff) {
  EmulatorOptions o;
  // With creation on first use switched off, only the buckets listed here exist from the start.
  o.createBucketsOnFirstUse = false;
  o.buckets = {{"known", BucketAccess::PublicReadWrite}};
  Emulator emu(o);
  emu.start();
  // The address is built from this emulator's own port, since it does not share one with the
  // emulator the other tests use.
  auto url = [&](const std::string& b) {
    return "http://" + b + ".localhost:" + std::to_string(emu.port()) + "/k";
  };
  EXPECT_EQ(send("PUT", url("known"), {}, "x").status, 200);
  auto unknown = send("PUT", url("unknown"), {}, "x");
  // The bucket is looked for before access is judged, so the anonymous PUT gets 404 and not 403.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.xml("Code"), "NoSuchBucket");
}

}  // namespace
}  // namespace vok::emulator::testing
