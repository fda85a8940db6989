// Under the S3 profile: S3's names on every reply, the bucket calls in both
// addressing styles, and the injected faults.
#include <gtest/gtest.h>

#include <regex>

#include "EmulatorEnvironment.h"
#include "PlainHttp.h"
#include "S3Emulator.h"

namespace vok::emulator::testing {
namespace {

using namespace std::chrono_literals;

const std::string kLocation =
    R"(<CreateBucketConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><LocationConstraint>)";
std::string locationBody(const std::string& region) {
  return kLocation + region + "</LocationConstraint></CreateBucketConfiguration>";
}

TEST(S3Names, EveryReplyNamesItsRequestAsS3DoesAndTheVokProfileKeepsItsOwn) {
  S3Emulator s3;
  s3.createBucket("names");
  ASSERT_EQ(s3.put("names/k", "x").status, 200);
  Fault slow;
  slow.targetPattern = "^/names/slow$";
  slow.status = 503;
  slow.errorCode = "SlowDown";
  s3.emu().addFault(slow);
  struct Case {
    std::string name, method, path;
    long status;
    std::string code;  // of the error document, when there is one
  } cases[] = {
      {"object read", "GET", "names/k", 200, ""},
      {"head", "HEAD", "names/k", 200, ""},
      {"missing key", "GET", "names/none", 404, "NoSuchKey"},
      {"missing bucket, head", "HEAD", "nobucket", 404, ""},
      {"missing bucket", "GET", "nobucket/k", 404, "NoSuchBucket"},
      {"bucket listing", "GET", "", 200, ""},
      {"injected fault", "GET", "names/slow", 503, "SlowDown"},
      {"bad range syntax", "GET", "names/k?x=%zz", 501, "NotImplemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = send(c.method, s3.url(c.path));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    const std::string id = reply.header("x-amz-request-id");
    EXPECT_FALSE(id.empty());
    EXPECT_FALSE(reply.header("x-amz-id-2").empty());
    EXPECT_TRUE(reply.header("x-vok-request-id").empty());
    if (!c.code.empty()) {
      EXPECT_EQ(reply.xml("Code"), c.code);
      EXPECT_FALSE(reply.xml("Message").empty());
      EXPECT_EQ(reply.xml("RequestId"), id);
      EXPECT_NE(reply.body.find("<Resource>"), std::string::npos);
    }
  }
  EXPECT_NE(send("GET", s3.url("names/none")).body.find("<Key>none</Key>"), std::string::npos);
  // The vok profile is as it was.
  vok::test::resetEmulator();
  const auto vok = send("GET", objectUrl("vokprofile", "none"));
  EXPECT_FALSE(vok.header("x-vok-request-id").empty());
  EXPECT_TRUE(vok.header("x-amz-request-id").empty());
}

TEST(S3Names, MetadataAndCopiesGoByS3sHeadersAlone) {
  S3Emulator s3;
  s3.createBucket("meta");
  ASSERT_EQ(s3.put("meta/src", "source bytes",
                   {"x-amz-meta-colour: blue", "x-vok-meta-size: L", "Content-Type: text/plain"})
                .status,
            200);
  const auto stored = s3.emu().object("meta", "src");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->meta, (std::map<std::string, std::string>{{"x-amz-meta-colour", "blue"}}));
  // The vok service's copy header is no copy here: the empty body is stored.
  ASSERT_EQ(s3.put("meta/vokcopy", "", {"x-vok-copy-source: /meta/src"}).status, 200);
  EXPECT_EQ(s3.emu().object("meta", "vokcopy")->data, "");

  struct Case {
    std::string name, source;
    long status;
  } sources[] = {
      {"with a leading slash", "/meta/src", 200},
      {"without", "meta/src", 200},
      {"encoded", "meta%2Fsrc", 200},
      {"a version", "meta/src?versionId=null", 200},
      {"no key", "meta", 400},
      {"another query", "meta/src?acl", 400},
      {"missing bucket", "nobucket/src", 404},
      {"missing key", "meta/none", 404},
  };
  for (const auto& c : sources) {
    SCOPED_TRACE(c.name);
    const auto reply = s3.put("meta/copy", "", {"x-amz-copy-source: " + c.source});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.header("ETag"), stored->etag);
      EXPECT_NE(reply.body.find("<CopyObjectResult"), std::string::npos);
      EXPECT_EQ(s3.emu().object("meta", "copy")->data, "source bytes");
    }
    s3.emu().putObject("meta", "copy", "");
  }
}

TEST(S3Names, TheMetadataDirectiveCopiesOrReplaces) {
  S3Emulator s3;
  s3.createBucket("dir");
  ASSERT_EQ(s3.put("dir/src", "bytes", {"x-amz-meta-a: 1", "Content-Type: text/plain"}).status,
            200);
  struct Case {
    std::string name, target;
    std::vector<std::string> headers;
    long status;
    std::string code;
    std::map<std::string, std::string> meta;
    std::string type;
  } cases[] = {
      {"copy by default",
       "dir/c1",
       {"x-amz-meta-b: 2"},
       200,
       "",
       {{"x-amz-meta-a", "1"}},
       "text/plain"},
      {"COPY",
       "dir/c2",
       {"x-amz-metadata-directive: COPY", "x-amz-meta-b: 2"},
       200,
       "",
       {{"x-amz-meta-a", "1"}},
       "text/plain"},
      {"REPLACE",
       "dir/c3",
       {"x-amz-metadata-directive: REPLACE", "x-amz-meta-b: 2", "Content-Type: image/png"},
       200,
       "",
       {{"x-amz-meta-b", "2"}},
       "image/png"},
      {"another word",
       "dir/c4",
       {"x-amz-metadata-directive: MERGE"},
       400,
       "InvalidArgument",
       {},
       ""},
      {"onto itself, copying", "dir/src", {}, 400, "InvalidRequest", {}, ""},
      {"onto itself, replacing",
       "dir/src",
       {"x-amz-metadata-directive: REPLACE", "x-amz-meta-c: 3", "Content-Type: text/csv"},
       200,
       "",
       {{"x-amz-meta-c", "3"}},
       "text/csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    headers.push_back("x-amz-copy-source: dir/src");
    const auto reply = s3.put(c.target, "", headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(reply.xml("Code"), c.code);
      continue;
    }
    const auto copy = s3.emu().object("dir", c.target.substr(4));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->data, "bytes");
    EXPECT_EQ(copy->meta, c.meta);
    EXPECT_EQ(copy->contentType, c.type);
    const auto head = send("HEAD", s3.url(c.target));
    for (const auto& [k, v] : c.meta) EXPECT_EQ(head.header(k), v);
  }
}

// One step of a bucket's life: a request and what it must answer.
struct Step {
  std::string name, method, url;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  long status;
  std::string code;                                 // of the error document
  std::map<std::string, std::string> replyHeaders;  // that must be there
  std::vector<std::string> bodyHolds;               // texts the reply body holds
};

void run(const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto reply = send(HttpRequest{s.method, s.url, s.headers, s.body});
    EXPECT_EQ(reply.status, s.status) << reply.body;
    if (!s.code.empty()) {
      EXPECT_EQ(reply.xml("Code"), s.code);
    }
    for (const auto& [k, v] : s.replyHeaders) EXPECT_EQ(reply.header(k), v) << k;
    for (const auto& text : s.bodyHolds)
      EXPECT_NE(reply.body.find(text), std::string::npos) << text;
  }
}

TEST(S3Buckets, ABucketIsMadeByCreateBucketListedAndDeletedOnlyOnceEmpty) {
  S3Emulator s3;
  const std::string u = s3.url("life"), v = s3.virtualHost("vlife", "");
  run({
      {"no bucket for an object",
       "GET",
       s3.url("life/k"),
       {},
       {},
       404,
       "NoSuchBucket",
       {},
       {"<BucketName>life</BucketName>"}},
      {"nor for a write", "PUT", s3.url("life/k"), {}, "x", 404, "NoSuchBucket", {}, {}},
      {"no bucket to head", "HEAD", u, {}, {}, 404, "", {}, {}},
      {"create", "PUT", u, {}, {}, 200, "", {{"Location", "/life"}}, {}},
      {"create again (us-east-1 says yes)", "PUT", u, {}, {}, 200, "", {}, {}},
      {"create with its own region",
       "PUT",
       s3.url("east"),
       {},
       locationBody("us-west-2"),
       400,
       "IllegalLocationConstraintException",
       {},
       {"us-west-2"}},
      {"us-east-1 named outright",
       "PUT",
       s3.url("east"),
       {},
       locationBody("us-east-1"),
       400,
       "InvalidLocationConstraint",
       {},
       {}},
      {"a configuration that is no XML",
       "PUT",
       s3.url("east"),
       {},
       std::string("<Create"),
       400,
       "MalformedXML",
       {},
       {}},
      {"another document",
       "PUT",
       s3.url("east"),
       {},
       std::string("<Other/>"),
       400,
       "MalformedXML",
       {},
       {}},
      {"an empty constraint", "PUT", s3.url("east"), {}, locationBody(""), 200, "", {}, {}},
      {"head", "HEAD", u, {}, {}, 200, "", {{"x-amz-bucket-region", "us-east-1"}}, {}},
      {"location",
       "GET",
       u + "?location",
       {},
       {},
       200,
       "",
       {},
       {"<LocationConstraint "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"></LocationConstraint>"}},
      {"create in virtual-host style", "PUT", v, {}, {}, 200, "", {}, {}},
      {"list",
       "GET",
       s3.url(""),
       {},
       {},
       200,
       "",
       {},
       {"<ListAllMyBucketsResult", "<Owner><ID>", "<Name>east</Name>", "<Name>life</Name>",
        "<Name>vlife</Name>", "<CreationDate>"}},
      {"versioning is off",
       "GET",
       u + "?versioning",
       {},
       {},
       200,
       "",
       {},
       {"<VersioningConfiguration"}},
      {"an object", "PUT", s3.url("life/k"), {}, "x", 200, "", {}, {}},
      {"not empty", "DELETE", u, {}, {}, 409, "BucketNotEmpty", {}, {}},
      {"the object goes", "DELETE", s3.url("life/k"), {}, {}, 204, "", {}, {}},
      {"an upload", "POST", s3.url("life/u?uploads"), {}, {}, 200, "", {}, {}},
      {"an upload keeps it", "DELETE", u, {}, {}, 409, "BucketNotEmpty", {}, {}},
  });
  const std::string id = send("GET", u + "?uploads").xml("UploadId");
  ASSERT_FALSE(id.empty());
  run({
      {"the upload goes", "DELETE", s3.url("life/u?uploadId=" + id), {}, {}, 204, "", {}, {}},
      {"delete", "DELETE", u, {}, {}, 204, "", {}, {}},
      {"gone", "HEAD", u, {}, {}, 404, "", {}, {}},
      {"gone for good", "DELETE", u, {}, {}, 404, "NoSuchBucket", {}, {}},
      {"delete in virtual-host style", "DELETE", v, {}, {}, 204, "", {}, {}},
      {"a name with dots", "PUT", s3.url("a.b.c"), {}, {}, 200, "", {}, {}},
      {"reached by its virtual host", "HEAD", s3.virtualHost("a.b.c", ""), {}, {}, 200, "", {}, {}},
  });
  const auto list = send("GET", s3.url(""));
  EXPECT_EQ(list.body.find("<Name>life</Name>"), std::string::npos);
  EXPECT_EQ(list.body.find("<Name>vlife</Name>"), std::string::npos);
}

TEST(S3Buckets, ACreateSignedWithV2CoversTheBucketAsSentAndItsCannedAclSetsItsLevel) {
  auto options = S3Emulator::defaults();
  options.accessKeyId = "S3KEY";
  options.secretAccessKey = "s3-secret";
  options.defaultAccess = BucketAccess::Private;
  S3Emulator s3(options);
  const auto signedPut = [&](const std::string& url, const std::string& resource,
                             std::vector<std::string> headers = {}) {
    const std::string date = httpDate();
    std::string amz;
    for (const auto& h : headers)
      amz += h.substr(0, h.find(':')) + ":" + h.substr(h.find(' ') + 1) + "\n";
    headers.push_back("Date: " + date);
    headers.push_back("Content-Type: text/plain");
    headers.push_back(
        "Authorization: AWS S3KEY:" +
        hmacSha1Base64("s3-secret", "PUT\n\ntext/plain\n" + date + "\n" + amz + resource));
    return send("PUT", url, headers, std::string());
  };
  // S3's V2 signs a path-style bucket as its path was sent, a virtual-host
  // one as "/BUCKET/".
  EXPECT_EQ(signedPut(s3.url("plain"), "/plain").status, 200);
  EXPECT_EQ(signedPut(s3.url("slashed/"), "/slashed/").status, 200);
  EXPECT_EQ(signedPut(s3.virtualHost("hosted", ""), "/hosted/").status, 200);
  EXPECT_EQ(signedPut(s3.url("wrong"), "/wrong/").status, 403);
  // Private unless the create says otherwise.
  ASSERT_EQ(signedPut(s3.url("open"), "/open", {"x-amz-acl: public-read"}).status, 200);
  s3.emu().putObject("open", "k", "v");
  s3.emu().putObject("plain", "k", "v");
  EXPECT_EQ(send("GET", s3.url("open/k")).status, 200);
  EXPECT_EQ(send("GET", s3.url("plain/k")).status, 403);
  EXPECT_EQ(signedPut(s3.url("odd"), "/odd", {"x-amz-acl: authenticated-read"}).status, 400);

  // An object's canned ACL opens it alone to anonymous reads of it.
  struct Case {
    std::string name, key;
    std::vector<std::string> headers;
    long anonymousGet;
  } objects[] = {
      {"public-read", "pub", {"x-amz-acl: public-read"}, 200},
      {"public-read-write", "pubrw", {"x-amz-acl: public-read-write"}, 200},
      {"private", "priv", {"x-amz-acl: private"}, 403},
      {"none", "plainobj", {}, 403},
  };
  for (const auto& c : objects) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(signedPut(s3.url("plain/" + c.key), "/plain/" + c.key, c.headers).status, 200);
    const auto get = send("GET", s3.url("plain/" + c.key));
    EXPECT_EQ(get.status, c.anonymousGet);
    EXPECT_EQ(get.header("x-amz-acl"), "");
    EXPECT_EQ(send("HEAD", s3.url("plain/" + c.key)).status, c.anonymousGet);
    // Reads only: the bucket's other calls stay closed.
    EXPECT_EQ(send("GET", s3.url("plain/" + c.key + "?tagging")).status, 403);
    EXPECT_EQ(send("PUT", s3.url("plain/" + c.key), {}, "x").status, 403);
  }
  // A copy takes the copy request's ACL, not its source's.
  ASSERT_EQ(
      signedPut(s3.url("plain/pubcopy"), "/plain/pubcopy", {"x-amz-copy-source: plain/pub"}).status,
      200);
  EXPECT_EQ(send("GET", s3.url("plain/pubcopy")).status, 403);
}

TEST(S3Buckets, AnotherRegionWantsItsConstraintAndOwnsUpToASecondCreate) {
  auto options = S3Emulator::defaults();
  options.region = "eu-west-1";
  S3Emulator s3(options);
  const std::string u = s3.url("west");
  run({
      {"no constraint",
       "PUT",
       u,
       {},
       {},
       400,
       "IllegalLocationConstraintException",
       {},
       {"unspecified"}},
      {"another region's",
       "PUT",
       u,
       {},
       locationBody("us-west-2"),
       400,
       "IllegalLocationConstraintException",
       {},
       {}},
      {"its own", "PUT", u, {}, locationBody("eu-west-1"), 200, "", {}, {}},
      {"again", "PUT", u, {}, locationBody("eu-west-1"), 409, "BucketAlreadyOwnedByYou", {}, {}},
      {"head", "HEAD", u, {}, {}, 200, "", {{"x-amz-bucket-region", "eu-west-1"}}, {}},
      {"location",
       "GET",
       u + "?location",
       {},
       {},
       200,
       "",
       {},
       {">eu-west-1</LocationConstraint>"}},
  });
}

TEST(S3Buckets, TheSettingMakesBucketsOnFirstUseAsTheVokServiceDoes) {
  for (const bool autoCreate : {false, true}) {
    SCOPED_TRACE(autoCreate);
    auto options = S3Emulator::defaults();
    options.createBucketsOnFirstUse = autoCreate;
    S3Emulator s3(options);
    EXPECT_EQ(s3.put("fresh/k", "x").status, autoCreate ? 200 : 404);
    EXPECT_EQ(send("GET", s3.url("")).body.find("<Name>fresh</Name>") != std::string::npos,
              autoCreate);
  }
}

Fault faultOf(FaultKind kind, int status = 0, std::string code = {}, std::uint64_t after = 0,
              std::chrono::milliseconds delay = {}) {
  Fault f;
  f.method = "GET";
  f.targetPattern = "^/faults/obj$";
  f.kind = kind;
  f.status = status;
  f.errorCode = std::move(code);
  f.afterBytes = after;
  f.delay = delay;
  return f;
}

TEST(S3Faults, EachInjectedFaultWorksUnderTheProfile) {
  S3Emulator s3;
  s3.createBucket("faults");
  const std::string body(256 * 1024, 'f');
  ASSERT_EQ(s3.put("faults/obj", body).status, 200);
  struct Case {
    std::string name;
    Fault fault;
    long status;
    CURLcode result;
    std::string code;
  } cases[] = {
      {"503 SlowDown", faultOf(FaultKind::ErrorStatus, 503, "SlowDown"), 503, CURLE_OK, "SlowDown"},
      {"reset after bytes", faultOf(FaultKind::ResetAfterBytes, 0, "", 1000), 200, CURLE_RECV_ERROR,
       ""},
      {"stall, then close", faultOf(FaultKind::Stall, 0, "", 0, 10ms), 0, CURLE_GOT_NOTHING, ""},
      {"reset before the reply", faultOf(FaultKind::ResetBeforeReply), 0, CURLE_RECV_ERROR, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s3.emu().addFault(c.fault);
    const auto reply = send("GET", s3.url("faults/obj"));
    EXPECT_EQ(reply.result, c.result);
    if (c.result == CURLE_OK) {
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.xml("Code"), c.code);
      EXPECT_EQ(reply.xml("RequestId"), reply.header("x-amz-request-id"));
    } else {
      EXPECT_NE(reply.body, body);
    }
    // The next try gets the object.
    const auto again = send("GET", s3.url("faults/obj"));
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body == body);
  }
}

}  // namespace
}  // namespace vok::emulator::testing
