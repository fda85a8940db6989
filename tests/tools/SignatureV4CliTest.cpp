// The vok program under Signature Version 4, as real processes against an
// emulator in the test process that accepts V4 alone in its own region:
// every command with nothing but the AWS_* variables set, the secret of the
// place that wins signing, the refusals and their hints, and --verbose
// showing no secret, token or signature.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "PlainHttp.h"
#include "TempDir.h"
#include "VokProcess.h"
#include "VokTestSupport.h"
#include "emulator/Emulator.h"

namespace vok::test {
namespace {

namespace fs = std::filesystem;

const std::string kKeyId = "V4CLIKEYID";
// Made of pieces no other output holds, so that any piece of one shows.
const std::string kSecret = "Wm4Tq9XzKc2RvL7pNb5HsJ";
const std::string kWrongSecret = "Gd8Yn3PqZx6MtC1wRk9LfV";
const std::string kToken = "Fs2Kv7QmWz4XnB9pLt6RcH";
const std::string kRegion = "eu-west-1";

std::string leakedPiece(const std::string& text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (text.find(secret) != std::string::npos) return secret;
    for (std::size_t at = 0; at + 4 <= 8; ++at) {
      for (const std::size_t start : {at, secret.size() - 8 + at}) {
        const std::string piece = secret.substr(start, 4);
        if (text.find(piece) != std::string::npos) return piece;
      }
    }
  }
  return {};
}

class VokUnderV4 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator::EmulatorOptions options;
    options.accessKeyId = kKeyId;
    options.secretAccessKey = kSecret;
    options.signatures = emulator::SignatureCheck::V4;
    options.region = kRegion;
    options.defaultAccess = emulator::BucketAccess::Private;
    // An address, as a store's endpoint often is: vok addresses it in path
    // style, as S3 tools do.
    options.endpointHost = "127.0.0.1";
    server_ = new emulator::Emulator(options);
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->clearJournal(); }

  // Only what S3 tools read: the AWS_* variables.
  Environment awsOnly() const {
    Environment env = baseEnvironment(dir_.path());
    env["AWS_ACCESS_KEY_ID"] = kKeyId;
    env["AWS_SECRET_ACCESS_KEY"] = kSecret;
    env["AWS_REGION"] = kRegion;
    env["AWS_ENDPOINT_URL"] = "http://" + server_->hostId();
    return env;
  }
  Finished vok(std::vector<std::string> args, const Environment& env) const {
    args.insert(args.begin(), {kVok, "--service-profile", "s3"});
    return run(args, env, dir_.path());
  }
  std::string file(const std::string& name) const { return (dir_.path() / name).string(); }

  static inline emulator::Emulator* server_ = nullptr;
  TempDir dir_;
};

TEST_F(VokUnderV4, EveryCommandWorksWithOnlyTheAwsVariablesSet) {
  const Environment env = awsOnly();
  const std::string small = "signed with V4\n";
  const std::string large = patternBytes((8U << 20) + 77, 21);
  dir_.write("small.txt", small);
  dir_.write("large.bin", large);

  const Finished put =
      vok({"put", file("small.txt"), "v4/notes/small.txt", "--meta", "who=me"}, env);
  ASSERT_EQ(put.status, 0) << put.err;
  // A resumable upload: initiate, parts, complete.
  const Finished resumable = vok({"put", file("large.bin"), "v4/large.bin"}, env);
  ASSERT_EQ(resumable.status, 0) << resumable.err;
  EXPECT_NE(resumable.err.find("resumable upload"), std::string::npos) << resumable.err;

  const Finished back = vok({"get", "v4/notes/small.txt", "-"}, env);
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, small);
  const Finished ranges = vok({"get", "--ranges", "2", "v4/large.bin", file("large.back")}, env);
  ASSERT_EQ(ranges.status, 0) << ranges.err;
  EXPECT_TRUE(readFile(file("large.back")) == large);
  const Finished range = vok({"get", "v4/notes/small.txt", "-", "--range", "0-5"}, env);
  ASSERT_EQ(range.status, 0) << range.err;
  EXPECT_EQ(range.out, small.substr(0, 6));

  const Finished stat = vok({"stat", "v4/notes/small.txt"}, env);
  ASSERT_EQ(stat.status, 0) << stat.err;
  EXPECT_TRUE(std::regex_search(stat.out, std::regex("Meta who +me"))) << stat.out;
  const Finished ls = vok({"ls", "-r", "v4"}, env);
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "large.bin\nnotes/small.txt\n");
  const Finished cp = vok({"cp", "v4/notes/small.txt", "v4/copy.txt"}, env);
  ASSERT_EQ(cp.status, 0) << cp.err;
  EXPECT_EQ(vok({"get", "v4/copy.txt", "-"}, env).out, small);

  const Finished url = vok({"url", "v4/notes/small.txt", "--expires", "300"}, env);
  ASSERT_EQ(url.status, 0) << url.err;
  const std::string signedUrl = url.out.substr(0, url.out.find('\n'));
  for (const std::string& piece : std::vector<std::string>{
           "?X-Amz-Algorithm=AWS4-HMAC-SHA256&", "X-Amz-Credential=" + kKeyId + "%2F",
           "%2F" + kRegion + "%2Fs3%2Faws4_request&", "&X-Amz-Expires=300&",
           "&X-Amz-SignedHeaders=host&", "&X-Amz-Signature="}) {
    EXPECT_NE(signedUrl.find(piece), std::string::npos) << piece << "\n" << signedUrl;
  }
  const auto fetched = emulator::testing::send("GET", signedUrl);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, small);
  EXPECT_EQ(emulator::testing::send("GET", signedUrl.substr(0, signedUrl.find('?'))).status, 403);
  // The longest validity V4 has is a week.
  EXPECT_EQ(vok({"url", "v4/notes/small.txt", "--expires", "604800"}, env).status, 0);

  ASSERT_EQ(vok({"rm", "v4/copy.txt"}, env).status, 0);
  EXPECT_EQ(vok({"stat", "v4/copy.txt"}, env).status, 1);

  const Finished verbose = vok({"--verbose", "stat", "v4/notes/small.txt"}, env);
  EXPECT_NE(verbose.err.find("vok: host " + server_->hostId() +
                             " from AWS_ENDPOINT_URL, http, path style; signature v4 from the "
                             "default of --service-profile s3; region " +
                             kRegion + " from AWS_REGION;"),
            std::string::npos)
      << verbose.err;

  // Every request was signed with V4 under the key id and region of the
  // variables; the emulator refuses anything else, so this is what passed.
  const auto journal = server_->journal();
  ASSERT_FALSE(journal.empty());
  for (const auto& entry : journal) {
    // The signed URL, and the same URL without its query, fetched by hand.
    if (entry.target.find("X-Amz-Signature=") != std::string::npos) continue;
    if (entry.target == "/v4/notes/small.txt" && entry.status == 403) continue;
    EXPECT_EQ(entry.header("Authorization").rfind("AWS4-HMAC-SHA256 Credential=" + kKeyId + "/", 0),
              0U)
        << entry.method << " " << entry.target;
    EXPECT_NE(entry.header("Authorization").find("/" + kRegion + "/s3/aws4_request,"),
              std::string::npos);
  }
}

TEST_F(VokUnderV4, ASessionTokenTravelsWithEveryRequestAndInSignedUrls) {
  Environment env = awsOnly();
  env["AWS_SESSION_TOKEN"] = kToken;
  dir_.write("t.txt", "with a token");
  ASSERT_EQ(vok({"put", file("t.txt"), "v4/t.txt"}, env).status, 0);
  const Finished get = vok({"get", "v4/t.txt", "-"}, env);
  ASSERT_EQ(get.status, 0) << get.err;
  for (const auto& entry : server_->journal()) {
    EXPECT_EQ(entry.header("x-amz-security-token"), kToken) << entry.method << " " << entry.target;
  }
  const Finished url = vok({"url", "v4/t.txt"}, env);
  ASSERT_EQ(url.status, 0) << url.err;
  EXPECT_NE(url.out.find("&X-Amz-Security-Token=" + kToken), std::string::npos) << url.out;
  // Temporary credentials do not sign the six-string form.
  const Finished v2 = vok({"--signature", "v2", "get", "v4/t.txt", "-"}, env);
  EXPECT_EQ(v2.status, 2) << v2.err;
  EXPECT_NE(v2.err.find("session token from AWS_SESSION_TOKEN) sign only with --signature v4"),
            std::string::npos)
      << v2.err;
}

struct SignerCase {
  const char* name;
  std::string credentials;  // ~/.aws/credentials
  Environment vars;
  std::vector<std::string> args;
};

// The right secret is only in the place that should win; every other
// place holds a wrong one, so a request signed by a loser is refused.
TEST_F(VokUnderV4, TheSecretOfThePlaceThatWinsSigns) {
  dir_.write("w.txt", "winner");
  ASSERT_EQ(vok({"put", file("w.txt"), "v4/w.txt"}, awsOnly()).status, 0);
  const auto section = [](const std::string& name, const std::string& secret) {
    return "[" + name + "]\naws_access_key_id = " + kKeyId + "\naws_secret_access_key = " + secret +
           "\n";
  };
  const Environment wrongAws = {{"AWS_ACCESS_KEY_ID", kKeyId},
                                {"AWS_SECRET_ACCESS_KEY", kWrongSecret}};
  const Environment wrongVok = {{"VOK_ACCESS_KEY_ID", kKeyId},
                                {"VOK_SECRET_ACCESS_KEY", kWrongSecret}};
  const auto with = [](Environment a, const Environment& b) {
    for (const auto& [name, value] : b) a[name] = value;
    return a;
  };
  const std::vector<SignerCase> cases = {
      {"the named profile over both kinds of variable",
       section("default", kWrongSecret) + section("team", kSecret),
       with(wrongAws, wrongVok),
       {"--profile", "team"}},
      {"VOK_* over AWS_* and the default section",
       section("default", kWrongSecret),
       with(wrongAws, {{"VOK_ACCESS_KEY_ID", kKeyId}, {"VOK_SECRET_ACCESS_KEY", kSecret}}),
       {}},
      {"AWS_* over the default section",
       section("default", kWrongSecret),
       {{"AWS_ACCESS_KEY_ID", kKeyId}, {"AWS_SECRET_ACCESS_KEY", kSecret}},
       {}},
      {"the default section alone", section("default", kSecret), {}, {}},
      {"AWS_PROFILE's section in place of [default]",
       section("default", kWrongSecret) + section("other", kSecret),
       {{"AWS_PROFILE", "other"}},
       {}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = dir_.path() / ("home-" + std::to_string(++round));
    fs::create_directories(home / ".aws");
    const fs::path credentials = home / ".aws" / "credentials";
    dir_.write(fs::relative(credentials, dir_.path()).string(), c.credentials);
    fs::permissions(credentials, fs::perms::owner_read | fs::perms::owner_write);
    Environment env = baseEnvironment(home);
    env["AWS_REGION"] = kRegion;
    env["AWS_ENDPOINT_URL"] = "http://" + server_->hostId();
    env = with(env, c.vars);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"get", "v4/w.txt", "-"});
    const Finished f = vok(args, env);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, "winner");
  }
}

TEST_F(VokUnderV4, RefusalsNameWhatToCheck) {
  dir_.write("r.txt", "x");
  ASSERT_EQ(vok({"put", file("r.txt"), "v4/r.txt"}, awsOnly()).status, 0);
  Environment wrongSecret = awsOnly();
  wrongSecret["AWS_SECRET_ACCESS_KEY"] = kWrongSecret;
  Environment noRegion = awsOnly();
  noRegion.erase("AWS_REGION");
  const std::vector<std::tuple<const char*, Environment, std::vector<std::string>, std::string>>
      cases = {
          {"a wrong secret",
           wrongSecret,
           {"get", "v4/r.txt", "-"},
           "^vok: get .*: SignatureDoesNotMatch: .* \\(HTTP 403\\); check the credentials: access "
           "key id " +
               kKeyId + " from AWS_ACCESS_KEY_ID, secret from AWS_SECRET_ACCESS_KEY$"},
          {"another region",
           noRegion,
           {"get", "v4/r.txt", "-"},
           "^vok: get .*: AuthorizationHeaderMalformed: .*; check the region: us-east-1 from the "
           "default$"},
          {"another region, HEAD",
           noRegion,
           {"stat", "v4/r.txt"},
           "^vok: stat v4/r.txt: .*check the region: us-east-1 from the default$"},
          {"the six-string form where V4 alone is taken",
           awsOnly(),
           {"--signature", "v2", "get", "v4/r.txt", "-"},
           "^vok: get .*: InvalidRequest: .*$"},
      };
  for (const auto& [name, env, args, line] : cases) {
    SCOPED_TRACE(name);
    const Finished f = vok(args, env);
    EXPECT_EQ(f.status, 1) << f.err;
    const auto errLines = lines(f.err);
    ASSERT_EQ(errLines.size(), 1U) << f.err;
    EXPECT_TRUE(std::regex_search(errLines[0], std::regex(line))) << errLines[0];
    EXPECT_EQ(leakedPiece(f.out + f.err, {kSecret, kWrongSecret}), "") << f.err;
  }
}

TEST_F(VokUnderV4, VerboseShowsNoSecretTokenOrSignature) {
  Environment env = awsOnly();
  env["AWS_SESSION_TOKEN"] = kToken;
  dir_.write("v.txt", "verbose");
  dir_.write("big.bin", patternBytes((8U << 20) + 3, 22));
  const std::vector<std::vector<std::string>> commands = {
      {"put", file("v.txt"), "v4/v.txt"},
      {"put", file("big.bin"), "v4/big.bin"},
      {"get", "v4/v.txt", "-"},
      {"get", "--ranges", "2", "v4/big.bin", file("big.back")},
      {"stat", "v4/v.txt"},
      {"ls", "v4"},
      {"cp", "v4/v.txt", "v4/v2.txt"},
      {"rm", "v4/v2.txt"},
      {"url", "v4/v.txt"},
      {"get", "v4/absent", "-"},
  };
  // A signature's value, or a token's, written anywhere but as the mask.
  const std::regex shown("(Signature=|X-Amz-Security-Token=|x-amz-security-token:)(?! *<masked>)",
                         std::regex::icase);
  for (auto args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    args.insert(args.begin(), "--verbose");
    const Finished f = vok(args, env);
    EXPECT_NE(f.err.find("VOK_DEBUG"), std::string::npos) << "the debug log is on";
    EXPECT_NE(f.err.find("session token from AWS_SESSION_TOKEN"), std::string::npos) << f.err;
    EXPECT_EQ(leakedPiece(f.err, {kSecret, kToken}), "") << f.err;
    // The URL itself, on standard output, carries both: that is its use.
    EXPECT_EQ(leakedPiece(f.out, {kSecret}), "") << f.out;
    std::smatch m;
    EXPECT_FALSE(std::regex_search(f.err, m, shown)) << m.str() << "\n" << f.err;
  }
}

}  // namespace
}  // namespace vok::test
