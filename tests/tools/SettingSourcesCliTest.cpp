// Where the vok program takes its settings from, as real processes against
// `vok serve` in another process: flags, the profile --profile names (vok's
// config file, else the shared files of S3 tools), VOK_* variables, AWS_*
// variables and the default sections, first wins; the shared files read as
// S3 tools read them; and what is refused, never showing a secret.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "TempDir.h"
#include "VokProcess.h"
#include "VokTestSupport.h"

namespace vok::test {
namespace {

namespace fs = std::filesystem;

const std::string kServerKey = "SOURCESKEY";
// Made of pieces no other output holds, so that any piece of one shows.
const std::string kServerSecret = "Hv4Wq8ZtLm2XcR7nBy5PkD";
const std::string kEnvSecret = "Jx3Nf9QsTg6WpZ2mKr8YcB";
const std::string kFileSecret = "Pd7Lk2VzRb9XtM4qWn6GhS";
const std::string kToken = "Tk5Rz8MqXw3LpV7nCj2BfY";
const std::vector<std::string> kSecrets = {kServerSecret, kEnvSecret, kFileSecret, kToken};

// The piece of any of the secrets that `text` shows: a whole one, or any 4
// characters of its first or last 8.
std::string leakedPiece(const std::string& text) {
  for (const std::string& secret : kSecrets) {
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

const fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// The files of one run, in a home folder of its own: vok's config file and
// the two shared files at the places they are looked for by default.
struct Files {
  std::string vokConfig;       // ~/.config/vok/config; empty: none
  std::string awsCredentials;  // ~/.aws/credentials
  std::string awsConfig;       // ~/.aws/config
  fs::perms credentialsMode = kOwnerOnly;
  fs::perms configMode = kOwnerOnly;
};

class SettingSources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    serverDir_ = new TempDir();
    Environment env = baseEnvironment(serverDir_->path());
    env["VOK_ACCESS_KEY_ID"] = kServerKey;
    env["VOK_SECRET_ACCESS_KEY"] = kServerSecret;
    server_ = new Process({kVok, "serve", "--port", "0", "--bucket", "open=public-read"}, env,
                          serverDir_->path());
    ASSERT_TRUE(server_->waitForOut("try: ")) << server_->err();
    std::smatch m;
    const std::string out = server_->out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("host id: (localhost:[0-9]+)\n"))) << out;
    live_ = m[1];
  }

  static void TearDownTestSuite() {
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait(), 0);
    delete server_;
    delete serverDir_;
  }

  // A home folder with `files` in it (owner-only), as the next run's.
  fs::path home(const Files& files) {
    const fs::path dir = dir_.path() / ("home-" + std::to_string(++homes_));
    const auto put = [&](const fs::path& path, const std::string& text, fs::perms mode) {
      if (text.empty()) return;
      fs::create_directories(path.parent_path());
      dir_.write(fs::relative(path, dir_.path()).string(), text);
      fs::permissions(path, mode);
    };
    fs::create_directories(dir);
    put(dir / ".config" / "vok" / "config", files.vokConfig, kOwnerOnly);
    put(dir / ".aws" / "credentials", files.awsCredentials, files.credentialsMode);
    put(dir / ".aws" / "config", files.awsConfig, files.configMode);
    return dir;
  }

  Finished vok(const fs::path& homeDir, const Environment& vars, std::vector<std::string> args) {
    Environment env = baseEnvironment(homeDir);
    for (const auto& [name, value] : vars) env[name] = value;
    args.insert(args.begin(), kVok);
    return run(args, env, dir_.path());
  }

  // The --verbose line that says where each setting came from.
  static std::string settingsLine(const Finished& f) {
    for (const std::string& line : lines(f.err)) {
      if (line.rfind("vok: host ", 0) == 0) return line;
    }
    return {};
  }

  static inline TempDir* serverDir_ = nullptr;
  static inline Process* server_ = nullptr;
  static inline std::string live_;  // the server's host id
  TempDir dir_;
  int homes_ = 0;
};

// Where nothing listens: a setting that should have lost and did not sends
// its request there.
const std::string kDead = "localhost:1";

struct SourceCase {
  const char* name;
  Files files;
  Environment vars;
  std::vector<std::string> args;  // before "stat"
  std::vector<std::string> said;  // pieces of the settings line
};

TEST_F(SettingSources, FlagsThenTheNamedProfileThenVokThenAwsVariablesThenTheDefaultSections) {
  const Environment awsVariables = {{"AWS_ACCESS_KEY_ID", "ENVKEY"},
                                    {"AWS_SECRET_ACCESS_KEY", kEnvSecret},
                                    {"AWS_SESSION_TOKEN", kToken},
                                    {"AWS_REGION", "eu-west-1"},
                                    {"AWS_ENDPOINT_URL", "http://" + live_}};
  const Environment vokVariables = {
      {"VOK_HOST", live_}, {"VOK_ACCESS_KEY_ID", "VOKKEY"}, {"VOK_SECRET_ACCESS_KEY", kEnvSecret}};
  const auto merged = [](Environment a, const Environment& b) {
    for (const auto& [name, value] : b) a[name] = value;
    return a;
  };
  const std::string sharedDefault =
      "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = " + kFileSecret +
      "\naws_session_token = " + kToken + "\n";
  const std::string sharedDefaultConfig =
      "[default]\nregion = us-west-2\nendpoint_url = http://" + kDead + "\n";
  const std::string s3 = "--service-profile";
  const std::vector<SourceCase> cases = {
      {"AWS_* variables alone",
       {},
       awsVariables,
       {s3, "s3"},
       {"host " + live_ + " from AWS_ENDPOINT_URL, http;", "signature v4 from the default of",
        "region eu-west-1 from AWS_REGION;",
        "access key id ENVKEY from AWS_ACCESS_KEY_ID, secret from AWS_SECRET_ACCESS_KEY, "
        "session token from AWS_SESSION_TOKEN"}},
      {"AWS_DEFAULT_REGION when AWS_REGION is not set",
       {},
       {{"AWS_DEFAULT_REGION", "ca-central-1"}},
       {s3, "s3", "--host", live_},
       {"region ca-central-1 from AWS_DEFAULT_REGION;", "credentials: none"}},
      {"AWS_REGION before AWS_DEFAULT_REGION",
       {},
       {{"AWS_DEFAULT_REGION", "ca-central-1"}, {"AWS_REGION", "eu-north-1"}},
       {s3, "s3", "--host", live_},
       {"region eu-north-1 from AWS_REGION;"}},
      // The session token stays with the key pair it belongs to.
      {"VOK_* before AWS_*",
       {},
       // An address: its path style goes with it, and so is not used.
       merged(awsVariables, merged(vokVariables, {{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}})),
       {s3, "s3"},
       {"host " + live_ + " from VOK_HOST, http;",
        "access key id VOKKEY from VOK_ACCESS_KEY_ID, secret from VOK_SECRET_ACCESS_KEY$"}},
      {"AWS_* before the default sections",
       {"[default]\nhost = " + kDead + "\nregion = ap-south-1\n", sharedDefault,
        sharedDefaultConfig},
       awsVariables,
       {s3, "s3"},
       {"host " + live_ + " from AWS_ENDPOINT_URL, http;", "region eu-west-1 from AWS_REGION;",
        "access key id ENVKEY from AWS_ACCESS_KEY_ID"}},
      {"the shared files' default sections alone",
       {"", sharedDefault, "[default]\nregion = us-west-2\nendpoint_url = http://" + live_ + "/\n"},
       {},
       {s3, "s3"},
       {"host " + live_ + " from endpoint_url in profile default of ", "/.aws/config, http;",
        "region us-west-2 from region in profile default of ",
        "access key id FILEKEY from profile default of ",
        "/.aws/credentials, secret from profile default of ",
        "/.aws/credentials, session token from profile default of "}},
      {"vok's [default] before the shared files' [default]",
       {"[default]\nhost = " + live_ +
            "\nregion = ap-south-1\naccess-key = VOKFILEKEY\nsecret = " + kFileSecret + "\n",
        sharedDefault, sharedDefaultConfig},
       {},
       {s3, "s3"},
       {"host " + live_ + " from profile default of ", "region ap-south-1 from region in profile",
        "access key id VOKFILEKEY from profile default of ", "/vok/config, secret from profile"}},
      // A profile named by --profile beats the variables, which the default
      // sections do not.
      {"the named profile of the shared files before the variables",
       {"", "[team]\naws_access_key_id = TEAMKEY\naws_secret_access_key = " + kFileSecret + "\n",
        "[profile team]\nregion = sa-east-1\nendpoint_url = http://" + live_ + "\n"},
       merged(awsVariables,
              merged(vokVariables, {{"VOK_HOST", kDead}, {"AWS_ENDPOINT_URL", "http://" + kDead}})),
       {s3, "s3", "--profile", "team"},
       {"host " + live_ + " from endpoint_url in profile team of ",
        "region sa-east-1 from region in profile team of ",
        "access key id TEAMKEY from profile team of ", "/.aws/credentials$"}},
      // vok's section of that name, when it has one; the shared files'
      // section of the same name is not read.
      {"the named profile of vok's config before the shared files and the variables",
       {"[team]\nhost = " + live_ +
            "\nservice-profile = s3\naccess-key = VOKTEAM\nsecret = " + kFileSecret + "\n",
        "[team]\naws_access_key_id = TEAMKEY\naws_secret_access_key = " + kFileSecret + "\n", ""},
       merged(vokVariables, {{"VOK_HOST", kDead}}),
       {"--profile", "team"},
       {"host " + live_ + " from profile team of ", "signature v4 from the default of",
        "access key id VOKTEAM from profile team of ", "/vok/config$"}},
      {"flags before the named profile",
       {"", "[team]\naws_access_key_id = TEAMKEY\naws_secret_access_key = " + kFileSecret + "\n",
        "[profile team]\nregion = sa-east-1\nendpoint_url = https://" + kDead + "\n"},
       {},
       {s3, "s3", "--profile", "team", "--host", live_, "--region", "me-south-1", "--access-key",
        "FLAGKEY", "--signature", "v2"},
       // The endpoint's https goes with its host, which lost.
       {"host " + live_ + " from --host, http;", "signature v2 from --signature;",
        "region me-south-1 from --region;",
        "access key id FLAGKEY from --access-key, secret from "
        "profile team of "}},
      {"AWS_PROFILE in place of the shared files' [default]",
       {"",
        sharedDefault +
            "[other]\naws_access_key_id = OTHERKEY\naws_secret_access_key = " + kFileSecret + "\n",
        sharedDefaultConfig + "[profile other]\nendpoint_url = http://" + live_ + "\n"},
       {{"AWS_PROFILE", "other"}},
       {s3, "s3"},
       {"host " + live_ + " from endpoint_url in profile other of ",
        "region us-east-1 from the default;", "access key id OTHERKEY from profile other of "}},
      {"VOK_PROFILE naming a profile of the shared files",
       {"[default]\nhost = " + kDead + "\n", "",
        "[profile other]\nendpoint_url = http://" + live_ + "\n"},
       {{"VOK_PROFILE", "other"}},
       {s3, "s3"},
       {"host " + live_ + " from endpoint_url in profile other of ", "credentials: none"}},
      {"the shared files and AWS_* count only under the S3-style profile",
       {"", sharedDefault, sharedDefaultConfig},
       merged(awsVariables, {{"AWS_ENDPOINT_URL", "http://" + kDead}, {"VOK_HOST", live_}}),
       {},
       {"host " + live_ + " from VOK_HOST, http;", "signature v2 from the default;",
        "region us-east-1 from the default;", "credentials: none"}},
      {"the shared files at the places the variables name",
       {"", "", ""},
       {{"AWS_SHARED_CREDENTIALS_FILE", "~/elsewhere/creds"},
        {"AWS_CONFIG_FILE", (dir_.path() / "elsewhere-config").string()}},
       {s3, "s3"},
       {"host " + live_ + " from endpoint_url in profile default of " +
            (dir_.path() / "elsewhere-config").string(),
        "access key id MOVEDKEY from profile default of ", "/elsewhere/creds,"}},
  };
  dir_.write("elsewhere-config", "[default]\nendpoint_url = http://" + live_ + "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path homeDir = home(c.files);
    fs::create_directories(homeDir / "elsewhere");
    dir_.write(
        fs::relative(homeDir / "elsewhere" / "creds", dir_.path()).string(),
        "[default]\naws_access_key_id = MOVEDKEY\naws_secret_access_key = " + kFileSecret + "\n");
    fs::permissions(homeDir / "elsewhere" / "creds", kOwnerOnly);
    std::vector<std::string> args = c.args;
    // Unsigned under a public-read level: the reply shows which host was
    // asked, whatever the signature.
    args.insert(args.end(), {"--verbose", "--acl", "public-read", "get", "open/absent", "-"});
    const Finished f = vok(homeDir, c.vars, args);
    const std::string line = settingsLine(f);
    for (const std::string& piece : c.said) {
      if (piece.back() == '$') {
        const std::string tail = piece.substr(0, piece.size() - 1);
        EXPECT_TRUE(line.size() >= tail.size() &&
                    line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            << "ends in: " << tail << "\n"
            << line;
      } else {
        EXPECT_NE(line.find(piece), std::string::npos) << piece << "\n" << f.err;
      }
    }
    EXPECT_EQ(f.status, 1) << f.err;
    EXPECT_NE(f.err.find("NoSuchKey"), std::string::npos) << "not the live host:\n" << f.err;
    EXPECT_EQ(leakedPiece(f.out + f.err), "") << f.err;
  }
}

TEST_F(SettingSources, TheSharedFilesAreReadAsS3ToolsReadThem) {
  const std::string pair = "aws_secret_access_key = " + kFileSecret + "\n";
  const std::string there = "endpoint_url = http://" + live_ + "\n";
  const std::vector<SourceCase> cases = {
      {"comments, blank lines and any spaces around the \"=\"",
       {"",
        "# made by hand\n; and kept\n\n[default]\n  # indented\naws_access_key_id=TIGHTKEY\n"
        "aws_secret_access_key   =   " +
            kFileSecret + "  \n",
        "[default]\nregion\t=\teu-central-1\n\n" + there},
       {},
       {},
       {"region eu-central-1 from", "access key id TIGHTKEY from profile default of "}},
      {"\"key: value\" and keys in any letter case",
       {"", "[default]\nAWS_ACCESS_KEY_ID: COLONKEY\nAws_Secret_Access_Key: " + kFileSecret + "\n",
        "[default]\nRegion: af-south-1\n" + there},
       {},
       {},
       {"region af-south-1 from", "access key id COLONKEY from"}},
      // In the config file [x] is no profile; [profile x] is.
      {"[profile x] of the config file, not [x]",
       {"", "[x]\naws_access_key_id = XKEY\n" + pair,
        "[x]\nendpoint_url = http://" + kDead + "\nregion = wrong-1\n[profile x]\n" + there +
            "region = right-1\n"},
       {},
       {"--profile", "x"},
       {"host " + live_ + " from endpoint_url in profile x of", "region right-1 from"}},
      // In the credentials file [x] is the profile; [profile x] is another.
      {"[x] of the credentials file, not [profile x]",
       {"",
        "[profile x]\naws_access_key_id = WRONGKEY\n" + pair + "[x]\naws_access_key_id = XKEY\n" +
            pair,
        "[profile x]\n" + there},
       {},
       {"--profile", "x"},
       {"access key id XKEY from profile x of"}},
      {"[profile default] of the config file is the default",
       {"", "", "[profile default]\n" + there},
       {},
       {},
       {"host " + live_ + " from endpoint_url in profile default of"}},
      // Lines indented under a key are that key's own settings.
      {"nested settings under a key",
       {"", "",
        "[default]\nregion = top-1\n" + there + "s3 =\n    endpoint_url = http://" + kDead +
            "\n    region = nested-1\n"},
       {},
       {},
       {"host " + live_ + " from endpoint_url", "region top-1 from"}},
      {"the key pair of the config file when the credentials file has none",
       {"", "[default]\nregion = us-east-2\n",
        "[default]\naws_access_key_id = CONFKEY\n" + pair + there},
       {},
       {},
       {"access key id CONFKEY from profile default of ", "/.aws/config, secret from"}},
      {"the credentials file's key pair before the config file's",
       {"", "[default]\naws_access_key_id = CREDKEY\n" + pair,
        "[default]\naws_access_key_id = CONFKEY\n" + pair + there},
       {},
       {},
       {"access key id CREDKEY from profile default of ", "/.aws/credentials, secret from"}},
      {"a config file others may read that holds no secret",
       {"", "", "[default]\nregion = eu-south-1\n" + there, kOwnerOnly,
        kOwnerOnly | fs::perms::group_read | fs::perms::others_read},
       {},
       {},
       {"region eu-south-1 from"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--service-profile", "s3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--verbose", "--acl", "public-read", "get", "open/absent", "-"});
    const Finished f = vok(home(c.files), c.vars, args);
    const std::string line = settingsLine(f);
    for (const std::string& piece : c.said) {
      EXPECT_NE(line.find(piece), std::string::npos) << piece << "\n" << f.err;
    }
    EXPECT_NE(f.err.find("NoSuchKey"), std::string::npos) << "not the live host:\n" << f.err;
    EXPECT_EQ(leakedPiece(f.out + f.err), "") << f.err;
  }
}

TEST_F(SettingSources, RefusedSourcesAreUsageErrorsThatNameThePlaceNotTheValue) {
  const std::string pair = "aws_access_key_id = K\naws_secret_access_key = " + kFileSecret + "\n";
  const fs::perms groupToo = kOwnerOnly | fs::perms::group_read;
  const std::vector<SourceCase> cases = {
      {"a profile in no file",
       {"", "[default]\n" + pair, "[profile other]\nregion = x\n"},
       {},
       {"--profile", "nowhere"},
       {"no profile nowhere in ", "/.aws/credentials or "}},
      {"a profile of the shared files under vok's service profile",
       {"[default]\nhost = " + kDead + "\n", "[team]\n" + pair, ""},
       {},
       {"--service-profile", "vok", "--profile", "team"},
       {"no profile team in ", "are read under --service-profile s3"}},
      {"VOK_PROFILE naming a profile in no file",
       {},
       {{"VOK_PROFILE", "absent"}},
       {},
       {"no profile absent in ", "(VOK_PROFILE"}},
      {"AWS_PROFILE naming a profile in no file",
       {"", "[default]\n" + pair, ""},
       {{"AWS_PROFILE", "absent"}},
       {},
       {"no profile absent in ", "(AWS_PROFILE)"}},
      {"a credentials file the group may read",
       {"", "[default]\n" + pair, "", groupToo},
       {},
       {},
       {"/.aws/credentials holds a secret but others may read it: chmod 600"}},
      {"a config file holding a secret that others may read",
       {"", "", "[default]\n" + pair, kOwnerOnly, groupToo | fs::perms::others_read},
       {},
       {},
       {"/.aws/config holds a secret but others may read it: chmod 600"}},
      {"a secret alone on a line",
       {"", "[default]\n" + kFileSecret + "\n", ""},
       {},
       {},
       {"credentials:2: not a \"key = value\" line"}},
      {"a key before any section",
       {"", pair + "[default]\n", ""},
       {},
       {},
       {"credentials:1: a key before any [section]"}},
      {"a section not closed",
       {"", "", "[profile team\n"},
       {},
       {},
       {"config:1: a section is [NAME]"}},
      {"a key id without its secret",
       {"", "[default]\naws_access_key_id = K\n", ""},
       {},
       {},
       {"has aws_access_key_id without aws_secret_access_key"}},
      {"a secret without its key id",
       {"", "[default]\naws_secret_access_key = " + kFileSecret + "\n", ""},
       {},
       {},
       {"has aws_secret_access_key without aws_access_key_id"}},
      {"a session token without its key pair",
       {"", "[default]\naws_session_token = " + kToken + "\n", ""},
       {},
       {},
       {"has aws_session_token without the key pair"}},
      {"AWS_ACCESS_KEY_ID alone",
       {},
       {{"AWS_ACCESS_KEY_ID", "K"}},
       {},
       {"AWS_ACCESS_KEY_ID is set without AWS_SECRET_ACCESS_KEY"}},
      {"AWS_SECRET_ACCESS_KEY alone",
       {},
       {{"AWS_SECRET_ACCESS_KEY", kEnvSecret}},
       {},
       {"AWS_SECRET_ACCESS_KEY is set without AWS_ACCESS_KEY_ID"}},
      {"AWS_SESSION_TOKEN alone",
       {},
       {{"AWS_SESSION_TOKEN", kToken}},
       {},
       {"AWS_SESSION_TOKEN is set without the key pair"}},
      {"an endpoint of another scheme",
       {},
       {{"AWS_ENDPOINT_URL", "ftp://" + kDead}},
       {},
       {"AWS_ENDPOINT_URL wants http://HOST[:PORT] or https://HOST[:PORT]"}},
      {"an endpoint with a path",
       {},
       {{"AWS_ENDPOINT_URL", "http://" + kDead + "/store"}},
       {},
       {"AWS_ENDPOINT_URL wants http://HOST[:PORT]"}},
      {"an endpoint holding a secret",
       {},
       {{"AWS_ENDPOINT_URL", "http://me:" + kEnvSecret + "@" + kDead}},
       {},
       {"AWS_ENDPOINT_URL wants http://HOST[:PORT]", "(the value is not repeated)"}},
      {"an endpoint of the config file with a path",
       {"", "", "[default]\nendpoint_url = https://" + kDead + "/a/b\n"},
       {},
       {},
       {"endpoint_url in profile default of ", "/.aws/config wants http://HOST[:PORT]"}},
      {"a signature that is none", {}, {}, {"--signature", "v3"}, {"--signature wants v2 or v4"}},
      {"a signature of the config file that is none",
       {"[default]\nsignature = v5\n", "", ""},
       {},
       {},
       {"signature in profile default of ", "/vok/config wants v2 or v4"}},
      {"a region that is no name",
       {},
       {},
       {"--region", "eu/west-1"},
       {"--region wants a region name"}},
      {"AWS_REGION that is no name",
       {},
       {{"AWS_REGION", "eu west"}},
       {},
       {"AWS_REGION wants a region name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--service-profile", "s3", "--host", kDead};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"get", "open/absent", "-"});
    const Finished f = vok(home(c.files), c.vars, args);
    EXPECT_EQ(f.status, 2) << f.err;
    const auto errLines = lines(f.err);
    ASSERT_EQ(errLines.size(), 3U) << f.err;
    for (const std::string& piece : c.said) {
      EXPECT_NE(errLines[0].find(piece), std::string::npos) << piece << "\n" << f.err;
    }
    EXPECT_EQ(leakedPiece(f.out + f.err), "") << f.err;
  }
  // V4 signed URLs hold for a week at most.
  const Environment pairVars = {{"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", kEnvSecret}};
  const Finished week =
      vok(home({}), pairVars, {"--service-profile", "s3", "url", "open/k", "--expires", "604801"});
  EXPECT_EQ(week.status, 2) << week.err;
  EXPECT_NE(week.err.find("--expires wants 1 to 604800 seconds"), std::string::npos) << week.err;
}

// Without a key pair, each line that says so names where one is set: under
// the S3 profile the variables and shared files of S3 tools first.
TEST(NoKeyPair, TheLinesThatSaySoNameTheSourcesOfTheServiceProfile) {
  const TempDir home;
  const Environment env = baseEnvironment(home.path());
  const std::string aws =
      "set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or a profile in ~/.aws/credentials";
  const std::string vok = "set VOK_ACCESS_KEY_ID and VOK_SECRET_ACCESS_KEY";
  for (const std::string profile : {"s3", "vok"}) {
    SCOPED_TRACE(profile);
    const std::string& says = profile == "s3" ? aws : vok;
    Process server({kVok, "--service-profile", profile, "serve", "--port", "0"}, env, home.path());
    ASSERT_TRUE(server.waitForOut("try: ")) << server.err();
    const std::string out = server.out();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    const auto at = out.find("credentials: none (" + says);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    if (profile == "vok") {
      EXPECT_EQ(line.find("AWS_"), std::string::npos) << line;
    }

    const Finished url =
        run({kVok, "--service-profile", profile, "--host", kDead, "url", "b/k"}, env, home.path());
    EXPECT_EQ(url.status, 1) << url.err;
    EXPECT_NE(url.err.find("must be signed: " + says), std::string::npos) << url.err;
  }
}

}  // namespace
}  // namespace vok::test
