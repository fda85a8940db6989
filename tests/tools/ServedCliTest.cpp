// The vok program end to end against `vok serve` in another process: every
// subcommand, the error line and exit status of failures, usage errors, and
// the secret that never shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <tuple>

#include "PlainHttp.h"
#include "TempDir.h"
#include "TestCertificates.h"
#include "VokProcess.h"
#include "VokTestSupport.h"

namespace vok::test {
namespace {

namespace fs = std::filesystem;

const std::string kKeyId = "CLITESTKEY";
// Made of pieces no other output holds, so that any piece of it shows.
const std::string kSecret = "Qz7xK9wPmV2rT5yB3nLdJ8";

// The piece of the secret that `text` shows: the whole, or any 4 characters
// of its first or last 8 (what "ends in ...WXYZ" would give away).
std::string leakedPiece(const std::string& text) {
  // The whole secret is looked for first, so a failure message tells a full leak from a partial
  // one. An empty result means that nothing was found, which is why callers compare it with "".
  if (text.find(kSecret) != std::string::npos) return kSecret;
  // `at` runs from 0 to 4, the five windows of 4 characters that fit into 8. For a secret of 22
  // characters the windows start at 0 to 4 and at 14 to 18. The six characters between are not
  // looked for on their own.
  for (std::size_t at = 0; at + 4 <= 8; ++at) {
    // The subtraction is unsigned, so a secret shorter than 8 characters would wrap around and
    // make substr throw.
    for (const std::size_t start : {at, kSecret.size() - 8 + at}) {
      const std::string piece = kSecret.substr(start, 4);
      if (text.find(piece) != std::string::npos) return piece;
    }
  }
  return {};
}

// One server process serves the whole suite, while gtest builds a new fixture object, and with it
// a new `dir_`, for each test. Local files start fresh, but objects on the server outlast the test
// that stored them. A test therefore has to store what it reads, and must expect that a key such
// as books/big.bin may already hold something else.
class ServedVok : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder has to exist before the process starts, because the constructor of Process has
    // the output files created in it.
    serverDir_ = new TempDir();
    Environment env = baseEnvironment(serverDir_->path());
    env["VOK_ACCESS_KEY_ID"] = kKeyId;
    env["VOK_SECRET_ACCESS_KEY"] = kSecret;
    // Port 0 lets the system choose a free port, so the real number has to be read back from the
    // output. Only "open" gets an access level here; the tests expect unsigned requests to "books"
    // to fail with 403.
    server_ = new Process({kVok, "serve", "--port", "0", "--bucket", "open=public-read"}, env,
                          serverDir_->path());
    // The host id is searched for once, right after "try: " has appeared, so the server has to
    // print the host id line before that text.
    ASSERT_TRUE(server_->waitForOut("try: ")) << server_->err();
    std::smatch m;
    // The match results refer to characters of the searched string, so the text needs a variable
    // that lives until `m[1]` has been copied.
    const std::string out = server_->out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("host id: (localhost:[0-9]+)\n"))) << out;
    // From "host id: localhost:40123" the group keeps "localhost:40123", the form that URLs and
    // port() work with.
    host_ = m[1];
  }

  static void TearDownTestSuite() {
    // SIGTERM stops the server cleanly.
    server_->signal(SIGTERM);
    // Status 0 means that the server handled SIGTERM itself; dying of the signal would give 143.
    // Waiting first also makes the output complete before it is searched.
    EXPECT_EQ(server_->wait(), 0);
    EXPECT_NE(server_->out().find("stopped"), std::string::npos);
    const std::string all = server_->out() + server_->err();
    EXPECT_EQ(all.find(kSecret), std::string::npos) << "the server printed the secret";
    // The server names the variable that the secret came from. Requiring that line keeps the
    // search above from passing just because nothing was printed about the secret.
    EXPECT_NE(all.find("secret from VOK_SECRET_ACCESS_KEY"), std::string::npos) << all;
    // The process goes before the folder, since its output files lie there.
    delete server_;
    delete serverDir_;
  }

  // Without credentials both variables are left out, for runs that go unsigned or take the secret
  // from a file. The result is a copy, so a test can change it without touching other runs.
  Environment env(bool credentials = true) const {
    Environment e = baseEnvironment(dir_.path());
    if (credentials) {
      e["VOK_ACCESS_KEY_ID"] = kKeyId;
      e["VOK_SECRET_ACCESS_KEY"] = kSecret;
    }
    return e;
  }
  Finished vok(std::vector<std::string> args, const Environment& e) const {
    // The output files of the run land in `dir_` next to the test's own files, which a test that
    // lists the folder has to allow for.
    return run(vokArgs(host_, std::move(args)), e, dir_.path());
  }
  Finished vok(std::vector<std::string> args) const { return vok(std::move(args), env()); }
  // This builds a path and creates nothing, so tests also use it for files that must be absent.
  std::string file(const std::string& name) const { return (dir_.path() / name).string(); }
  // "localhost:40123" gives "40123". The regular expression in SetUpTestSuite lets exactly one
  // colon into the host id.
  static std::string port() { return host_.substr(host_.find(':') + 1); }

  // These are static because the suite's set-up and tear-down are static functions that run once
  // around all its tests.
  static inline TempDir* serverDir_ = nullptr;
  static inline Process* server_ = nullptr;
  static inline std::string host_;
  TempDir dir_;
};

TEST_F(ServedVok, EverySubcommandRoundTrips) {
  // The content has 30 bytes: the first line with its line feed is bytes 0 to 14, the second 15 to
  // 29. The range checks below rest on these numbers.
  const std::string content = "a small object\nwith two lines\n";
  dir_.write("note.txt", content);

  // The capital in "Shelf" matters, because the JSON check below expects the name back in lower
  // case.
  Finished put = vok({"put", file("note.txt"), "books/notes/note.txt", "--meta", "author=Ada",
                      "--meta", "Shelf=3", "--content-type", "text/x-note"});
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(put.out, "");
  // Not a terminal: one quiet line.
  EXPECT_EQ(lines(put.err).size(), 1U) << put.err;
  EXPECT_NE(put.err.find(std::to_string(content.size()) + " bytes"), std::string::npos) << put.err;

  Finished table = vok({"stat", "books/notes/note.txt"});
  ASSERT_EQ(table.status, 0) << table.err;
  // The blanks are matched with " +", so the width of the table's columns can change without
  // breaking the test.
  EXPECT_TRUE(std::regex_search(table.out, std::regex("Size +" + std::to_string(content.size()))))
      << table.out;
  EXPECT_TRUE(std::regex_search(table.out, std::regex("Content-Type +text/x-note"))) << table.out;
  EXPECT_TRUE(std::regex_search(table.out, std::regex("Meta author +Ada"))) << table.out;

  Finished json = vok({"stat", "--json", "books/notes/note.txt"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The parser throws on text before or after the JSON value, so a stray message on standard
  // output fails the test too.
  const auto parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed.at("size"), content.size());
  EXPECT_EQ(parsed.at("contentType"), "text/x-note");
  EXPECT_EQ(parsed.at("meta").at("author"), "Ada");
  // Names go out in lower case: "x-vok-meta-shelf".
  EXPECT_EQ(parsed.at("meta").at("shelf"), "3");
  // The first slash parts the bucket from the key: "books/notes/note.txt" is bucket "books" and
  // key "notes/note.txt", whose own slash stays.
  EXPECT_EQ(parsed.at("key"), "notes/note.txt");

  Finished get = vok({"get", "books/notes/note.txt", file("back.txt")});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(readFile(file("back.txt")), content);

  // Into a folder: the key's last segment names the file.
  fs::create_directory(file("into"));
  ASSERT_EQ(vok({"get", "books/notes/note.txt", file("into")}).status, 0);
  EXPECT_EQ(readFile(file("into/note.txt")), content);

  Finished range = vok({"get", "books/notes/note.txt", "-", "--range", "2-6"});
  ASSERT_EQ(range.status, 0) << range.err;
  // Both ends of a range count: bytes 2 to 6 are five bytes, "small".
  EXPECT_EQ(range.out, content.substr(2, 5));
  // A range past the end is cut at the end.
  Finished tail = vok({"get", "books/notes/note.txt", "-", "--range", "20-9999"});
  ASSERT_EQ(tail.status, 0) << tail.err;
  // From byte 20 on there are ten bytes left, "two lines" and its line feed.
  EXPECT_EQ(tail.out, content.substr(20));

  Finished cp = vok({"cp", "books/notes/note.txt", "copies/note.txt"});
  ASSERT_EQ(cp.status, 0) << cp.err;
  // Reading the copy back shows that the bytes arrived in the other bucket, which the exit status
  // of cp alone would not.
  EXPECT_EQ(vok({"get", "copies/note.txt", "-"}).out, content);

  Finished url = vok({"url", "books/notes/note.txt", "--expires", "120"});
  ASSERT_EQ(url.status, 0) << url.err;
  // The URL ends at the line feed, which must not become part of the request.
  const std::string signedUrl = url.out.substr(0, url.out.find('\n'));
  EXPECT_NE(signedUrl.find("Signature="), std::string::npos) << signedUrl;
  // This helper gets a method and a URL but no credentials, so the signature in the query has to
  // be what admits the request.
  const auto fetched = emulator::testing::send("GET", signedUrl);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, content);
  // The same URL without its query is refused, which shows that the 200 above came from the
  // signature and not from an open bucket.
  EXPECT_EQ(emulator::testing::send("GET", signedUrl.substr(0, signedUrl.find('?'))).status, 403);

  // A public-read bucket gets the plain URL.
  ASSERT_EQ(vok({"put", file("note.txt"), "open/note.txt"}).status, 0);
  Finished plain = vok({"--acl", "public-read", "url", "open/note.txt"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The bucket becomes the first label of the host name. The whole output is compared, so a
  // leftover query parameter would fail here.
  EXPECT_EQ(plain.out, "http://open." + host_ + "/note.txt\n");
  EXPECT_EQ(emulator::testing::send("GET", "http://open." + host_ + "/note.txt").body, content);

  Finished rm = vok({"rm", "copies/note.txt"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  // A second command confirms the deletion, since a successful rm does not show by itself that the
  // object is gone.
  Finished gone = vok({"stat", "copies/note.txt"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("HTTP 404"), std::string::npos) << gone.err;
}

TEST_F(ServedVok, LargeFilesGoResumableUnlessTold) {
  // This is 8 MiB and 5 bytes, 8388613 in all. The number is odd, so an upload in pieces of some
  // power of two ends with a shorter piece.
  const std::string content = patternBytes((8U << 20) + 5, 7);
  dir_.write("big.bin", content);
  Finished resumable = vok({"put", file("big.bin"), "books/big.bin"});
  ASSERT_EQ(resumable.status, 0) << resumable.err;
  // No flag asks for this kind of upload. The message is how the test learns which way the file
  // went.
  EXPECT_NE(resumable.err.find("resumable upload"), std::string::npos) << resumable.err;
  Finished plain = vok({"put", "--no-resumable", file("big.bin"), "books/big-plain.bin"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The bare word is searched for, so a mention in any other wording fails as well.
  EXPECT_EQ(plain.err.find("resumable"), std::string::npos) << plain.err;
  for (const char* key : {"books/big.bin", "books/big-plain.bin"}) {
    ASSERT_EQ(vok({"get", key, file("back.bin")}).status, 0);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data, which
    // EXPECT_EQ would try to do.
    EXPECT_TRUE(readFile(file("back.bin")) == content) << key;
  }
}

TEST_F(ServedVok, GetInRangesWritesTheWholeObject) {
  // Size and seed both differ from the previous test, which uses the same key. An object left over
  // from there cannot pass for this one.
  const std::string content = patternBytes((16U << 20) + 5, 8);
  dir_.write("big.bin", content);
  ASSERT_EQ(vok({"put", file("big.bin"), "books/big.bin"}).status, 0);
  const Finished got = vok({"get", "--ranges", "3", "books/big.bin", file("back.bin")});
  ASSERT_EQ(got.status, 0) << got.err;
  // Comparing the whole file catches a range that is missing or was written at the wrong offset,
  // even if the length is right.
  EXPECT_TRUE(readFile(file("back.bin")) == content);
  const Finished help = vok({"get", "--help"});
  EXPECT_NE(help.out.find("--ranges"), std::string::npos) << help.out;
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  bool credentials;
  std::string secret;  // instead of the right one, when set
  std::string line;    // regex the one error line matches
};

TEST_F(ServedVok, FailuresExitOneWithOneLineNamingTheError) {
  dir_.write("there.txt", "x");
  ASSERT_EQ(vok({"put", file("there.txt"), "books/there.txt"}).status, 0);
  // Large enough for the resumable upload.
  dir_.write("big.bin", patternBytes(9 * 1024 * 1024, 11));
  const std::string checkThem = "; check the credentials: access key id " + kKeyId +
                                " from VOK_ACCESS_KEY_ID, secret from VOK_SECRET_ACCESS_KEY$";
  const std::vector<FailureCase> cases = {
      {"missing key",
       {"get", "books/no-such-key", file("out")},
       true,
       "",
       "^vok: get books/no-such-key -> .*: NoSuchKey: .* \\(HTTP 404\\)$"},
      {"missing key, HEAD",
       {"stat", "books/no-such-key"},
       true,
       "",
       "^vok: stat books/no-such-key: NoSuchKey: .* \\(HTTP 404\\)$"},
      {"wrong secret, HEAD",
       {"stat", "books/there.txt"},
       true,
       "not-the-secret",
       "^vok: stat books/there.txt: SignatureDoesNotMatch: .* \\(HTTP 403\\)" + checkThem},
      {"wrong secret",
       {"get", "books/there.txt", "-"},
       true,
       "not-the-secret",
       "^vok: get .*: SignatureDoesNotMatch: .* \\(HTTP 403\\)" + checkThem},
      // No part was sent: nothing is kept to resume from.
      {"wrong secret, resumable put",
       {"put", file("big.bin"), "books/big.bin"},
       true,
       "not-the-secret",
       "^vok: put .*: SignatureDoesNotMatch: .* \\(HTTP 403\\)" + checkThem},
      {"nothing listens, resumable put",
       {"--host", "localhost:1", "put", file("big.bin"), "books/big.bin"},
       true,
       "",
       "^vok: put .*: transport error [0-9]+: [^;]*$"},
      {"unsigned on a private bucket",
       {"get", "books/there.txt", "-"},
       false,
       "",
       "^vok: get .*: AccessDenied: .* \\(HTTP 403\\); no credentials are set: set "
       "VOK_ACCESS_KEY_ID and VOK_SECRET_ACCESS_KEY.*$"},
      {"unsigned on a private bucket, HEAD",
       {"stat", "books/there.txt"},
       false,
       "",
       "^vok: stat .*: AccessDenied: .* \\(HTTP 403\\); no credentials are set: .*$"},
      {"an address as host id, without path style",
       {"--host", "127.0.0.1:" + port(), "stat", "books/there.txt"},
       true,
       "",
       "^vok: stat books/there.txt: transport error 6: .*add --path-style$"},
      {"into a folder that is not there",
       {"get", "books/there.txt", file("nodir") + "/"},
       true,
       "",
       "^vok: get books/there.txt -> .*/nodir/: there is no folder .*/nodir/ \\(make it first.*$"},
      {"missing file",
       {"put", file("absent.txt"), "books/absent.txt"},
       true,
       "",
       "^vok: put .*absent.txt -> books/absent.txt: .*[Nn]o such file.*$"},
      {"missing file, resumable",
       {"put", "--resumable", file("absent.txt"), "books/a"},
       true,
       "",
       "^vok: put .*absent.txt -> books/a: .*[Nn]o such file.*$"},
      {"copy of a missing object",
       {"cp", "books/no-such-key", "books/copy"},
       true,
       "",
       "^vok: cp books/no-such-key books/copy: [A-Za-z]+: .*\\(HTTP 404\\)$"},
      {"nothing listens",
       {"--host", "localhost:1", "get", "books/there.txt", "-"},
       true,
       "",
       "^vok: get .*: transport error [0-9]+: .*$"},
      {"host id that names a path",
       {"--host", "evil.example/x", "stat", "books/there.txt"},
       true,
       "",
       "^vok: stat books/there.txt: .*host.*$"},
      {"bucket name that is no host label",
       {"stat", "no_such..bucket/k"},
       true,
       "",
       "^vok: stat no_such..bucket/k: .*$"},
      {"private URL without credentials",
       {"url", "books/there.txt"},
       false,
       "",
       "^vok: url books/there.txt: .*signed.*$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment e = env(c.credentials);
    if (!c.secret.empty()) e["VOK_SECRET_ACCESS_KEY"] = c.secret;
    const Finished f = vok(c.args, e);
    EXPECT_EQ(f.status, 1) << f.err;
    const auto errLines = lines(f.err);
    ASSERT_EQ(errLines.size(), 1U) << f.err;
    EXPECT_TRUE(std::regex_search(errLines[0], std::regex(c.line))) << errLines[0];
  }
  EXPECT_FALSE(fs::exists(file("out")));
}

TEST_F(ServedVok, UsageErrorsExitTwoWithTheUsageLineAndNothingSent) {
  dir_.write("f.txt", "x");
  fs::create_directory(file("folder"));
  dir_.write("folder/inside.txt", "y");
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"no subcommand", {}},
      {"unknown subcommand", {"list"}},
      {"unknown flag", {"stat", "books/f", "--colour"}},
      {"unknown flag with a value", {"--colour=blue", "stat", "books/f"}},
      {"missing operand", {"put", file("f.txt")}},
      {"extra operand", {"rm", "books/a", "books/b"}},
      {"path without key", {"get", "books", file("o")}},
      {"path without bucket", {"get", "/key", file("o")}},
      {"reversed range", {"get", "books/f.txt", file("o"), "--range", "9-2"}},
      {"range that is no range", {"get", "books/f.txt", file("o"), "--range", "abc"}},
      {"range with a word for its start", {"get", "books/f.txt", file("o"), "--range", "x-"}},
      {"range with a word for its end", {"get", "books/f.txt", file("o"), "--range", "3-y"}},
      {"range of no bytes at the end", {"get", "books/f.txt", file("o"), "--range=-0"}},
      {"range of nothing", {"get", "books/f.txt", file("o"), "--range", "-"}},
      {"no ranges at once", {"get", "books/f.txt", file("o"), "--ranges", "0"}},
      {"too many ranges at once", {"get", "books/f.txt", file("o"), "--ranges", "17"}},
      {"metadata name with a blank", {"put", file("f.txt"), "books/f", "--meta", "a b=c"}},
      {"metadata without value", {"put", file("f.txt"), "books/f", "--meta", "novalue"}},
      {"both upload kinds", {"put", "--resumable", "--no-resumable", file("f.txt"), "books/f"}},
      {"a folder without -r", {"put", file("folder"), "books/folder"}},
      {"standard input into no key", {"put", "-", "books/"}},
      {"standard input resumable", {"put", "--resumable", "-", "books/in"}},
      {"unknown access level", {"--acl", "world", "stat", "books/f"}},
      {"expiry of zero", {"url", "books/f", "--expires", "0"}},
      {"secret as a flag", {"stat", "books/f", "--secret", "x"}},
      {"unreadable secret file", {"--secret-file", file("no-such-file"), "stat", "books/f"}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    // Against a port where nothing listens: a request would fail with 1.
    const Finished f = run(vokArgs("localhost:1", args), env(), dir_.path());
    EXPECT_EQ(f.status, 2) << f.err;
    const auto errLines = lines(f.err);
    // The reason, the usage line, one pointer to the help; not the help.
    ASSERT_EQ(errLines.size(), 3U) << f.err;
    EXPECT_EQ(errLines[0].rfind("vok: ", 0), 0U) << f.err;
    EXPECT_EQ(errLines[1].rfind("Usage: vok", 0), 0U) << f.err;
    EXPECT_TRUE(
        std::regex_match(errLines[2], std::regex("Run \"vok( [a-z]+)? --help\" for more\\.")))
        << f.err;
    EXPECT_EQ(f.out, "");
  }
  EXPECT_FALSE(fs::exists(file("o")));
  // One half of the key pair alone.
  Environment half = env(false);
  half["VOK_ACCESS_KEY_ID"] = kKeyId;
  EXPECT_EQ(vok({"stat", "books/f"}, half).status, 2);
  EXPECT_EQ(vok({"--help"}).status, 0);
}

TEST_F(ServedVok, HelpVersionAndTheGlobalOptionsInEachCommandsHelp) {
  const Finished version = vok({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("vok [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
  for (const char* command : {"put", "get", "stat", "cp", "rm", "url", "serve"}) {
    SCOPED_TRACE(command);
    const Finished help = vok({command, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(std::string("Usage: vok ") + command), std::string::npos) << help.out;
    for (const char* global : {"--host", "--path-style", "--https", "--secret-file", "--verbose",
                               "--signature", "--region"}) {
      EXPECT_NE(help.out.find(global), std::string::npos) << global << "\n" << help.out;
    }
  }
  // serve's own --signature (the schemes it takes) stands in for the
  // program's (how requests are signed), which would not count after it.
  const Finished serve = vok({"serve", "--help"});
  const auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = serve.out.find(text); at != std::string::npos;
         at = serve.out.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("--signature "), 1U) << serve.out;
  EXPECT_EQ(count("--region "), 1U) << serve.out;
  EXPECT_NE(serve.out.find("v4 or any"), std::string::npos) << serve.out;
}

TEST_F(ServedVok, SecretNeverShowsEvenInTheDebugLog) {
  dir_.write("s.txt", "secret-free content");
  // The line feed is what an editor or echo leaves at the end of such a file.
  dir_.write("secret", kSecret + "\n");
  // Here the environment has the key id without the secret, so the other half of the pair has to
  // come from the file.
  Environment fromFile = env(false);
  fromFile["VOK_ACCESS_KEY_ID"] = kKeyId;
  // The order matters: put stores the object that later commands read, and cp makes the one that
  // rm deletes. The last two ask for an absent object, so the output of failures is searched as
  // well.
  const std::vector<std::vector<std::string>> commands = {
      {"--verbose", "put", file("s.txt"), "books/s.txt"},
      {"--verbose", "--secret-file", file("secret"), "get", "books/s.txt", "-"},
      {"--verbose", "--secret-file", file("secret"), "url", "books/s.txt"},
      {"--verbose", "stat", "books/s.txt"},
      {"--verbose", "stat", "--json", "books/s.txt"},
      {"--verbose", "cp", "books/s.txt", "books/s2.txt"},
      {"--verbose", "rm", "books/s2.txt"},
      {"--verbose", "get", "books/absent", "-"},
      {"--verbose", "stat", "books/absent"},
  };
  for (const auto& args : commands) {
    // Every command starts with "--verbose", so the second argument tells whether the secret comes
    // from the file.
    const bool viaFile = args[1] == "--secret-file";
    const Finished f = vok(args, viaFile ? fromFile : env());
    // If the log were silent, the search for the secret would pass without having tested anything.
    EXPECT_NE(f.err.find("VOK_DEBUG"), std::string::npos) << "the debug log is on";
    EXPECT_EQ(leakedPiece(f.out + f.err), "") << args[2];
    // Beside them, one readable line per request (a URL sends none).
    if (std::find(args.begin(), args.end(), "url") == args.end()) {
      // The line feed in front pins "vok:" to the start of a line that follows other output. Any
      // three digits do for the status, so the 404 of an absent object fits too, and the unit can
      // be B, KiB or MiB.
      EXPECT_TRUE(std::regex_search(
          f.err,
          std::regex("\nvok: (GET|PUT|HEAD|DELETE) http://books\\.localhost:[0-9]+/[^ ]+ -> "
                     "[0-9]{3}, sent [0-9.]+ [KMi]*B, received [0-9.]+ [KMi]*B, [0-9.]+ s\n")))
          << f.err;
    }
  }
}

TEST_F(ServedVok, ASecretOnTheCommandLineIsRefusedWithoutShowingIt) {
  dir_.write("s.txt", "x");
  const std::vector<std::vector<std::string>> commands = {
      {"stat", "books/s.txt", "--secret", kSecret},
      {"stat", "books/s.txt", "--secret=" + kSecret},
      {"--secret-access-key", kSecret, "stat", "books/s.txt"},
      {"--secret-access-key=" + kSecret, "stat", "books/s.txt"},
      {"--secret-key=" + kSecret, "stat", "books/s.txt"},
      {"-secret", kSecret, "get", "books/s.txt", "-"},
      {"put", file("s.txt"), "books/s.txt", "--secret-key", kSecret},
      // Operands nothing takes: the secret typed where a flag was meant.
      {"stat", "books/s.txt", kSecret},
      {kSecret, "stat", "books/s.txt"},
      {kSecret},
      {"rm", "books/a", kSecret},
      {"--verbose", "get", "books/s.txt", "-", kSecret},
      {"--access-key", kKeyId, kSecret},
      // The secret as the value of a flag that takes none or another kind,
      // as an unknown option, or in place of the secret file's name.
      {"--colour=" + kSecret, "stat", "books/s.txt"},
      {"stat", "books/s.txt", "--json=" + kSecret},
      {"--verbose=" + kSecret, "stat", "books/s.txt"},
      {"get", "books/s.txt", file("o"), "--ranges=" + kSecret},
      {"stat", "books/s.txt", "-" + kSecret},
      {"stat", "books/s.txt", "--" + kSecret},
      {"stat", "books/s.txt", "--secret-file", kSecret},
      {"--secret-file=" + kSecret, "get", "books/s.txt", "-"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args.size());
    // With and without the secret in the environment as well.
    for (const bool credentials : {true, false}) {
      const Finished f = vok(args, env(credentials));
      EXPECT_EQ(f.status, 2) << f.err;
      EXPECT_EQ(leakedPiece(f.out + f.err), "") << f.err;
      EXPECT_EQ(f.err.rfind("vok: ", 0), 0U) << f.err;
    }
  }
  const Finished flag = vok({"stat", "books/s.txt", "--secret=" + kSecret});
  EXPECT_NE(flag.err.find("never taken from the command line"), std::string::npos) << flag.err;
  const Finished operand = vok({"stat", "books/s.txt", kSecret});
  EXPECT_NE(operand.err.find("1 operand more than \"stat\" takes"), std::string::npos)
      << operand.err;
  // What is named is the option.
  const Finished secretFile = vok({"stat", "books/s.txt", "--secret-file", kSecret});
  EXPECT_NE(secretFile.err.find("cannot read the file named by --secret-file: No such file"),
            std::string::npos)
      << secretFile.err;
  const Finished unknown = vok({"stat", "books/s.txt", "--colour=" + kSecret});
  EXPECT_NE(unknown.err.find("unknown option --colour\n"), std::string::npos) << unknown.err;
}

TEST_F(ServedVok, AServerOfTlsSaysSoAndAPlainClientIsToldToAddHttps) {
  TestCertificates certificates;
  const ServerCertificate cert = certificates.issue("server");
  // This second server has its own port and writes into this test's folder. If an ASSERT leaves
  // the test early, the destructor kills it.
  Process tls(
      {kVok, "serve", "--port", "0", "--tls-cert", cert.certFile, "--tls-key", cert.keyFile}, env(),
      dir_.path());
  ASSERT_TRUE(tls.waitForOut("try: ")) << tls.err();
  std::smatch m;
  const std::string out = tls.out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("host id: (localhost:[0-9]+)\n"))) << out;
  const std::string host = m[1];
  EXPECT_NE(out.find("try: vok --host " + host + " --https"), std::string::npos) << out;

  // Path style keeps the bucket out of the host name, so both clients below connect to exactly
  // `host`. This one speaks plain HTTP to a port that expects TLS.
  const Finished plain =
      run(vokArgs(host, {"--path-style", "stat", "books/k"}), env(), dir_.path());
  EXPECT_EQ(plain.status, 1);
  ASSERT_EQ(lines(plain.err).size(), 1U) << plain.err;
  EXPECT_TRUE(std::regex_search(plain.err, std::regex("transport error .*add --https\n$")))
      << plain.err;
  // The certificate comes from the test's own authority, so the client needs that authority's
  // certificate to verify it.
  const Finished secure = run(vokArgs(host, {"--path-style", "--https", "--ca-file",
                                             certificates.caFile(), "stat", "books/k"}),
                              env(), dir_.path());
  EXPECT_EQ(secure.status, 1);
  // NoSuchKey is the server's own answer about an object that was not stored there, so the request
  // got through TLS and was understood. That is why status 1 is expected.
  EXPECT_NE(secure.err.find("NoSuchKey"), std::string::npos) << secure.err;
  tls.signal(SIGTERM);
  EXPECT_EQ(tls.wait(), 0);
}

TEST_F(ServedVok, ConfigProfilesGiveSettingsThatFlagsAndEnvironmentOverride) {
  dir_.write("there.txt", "from the config");
  ASSERT_EQ(vok({"put", file("there.txt"), "books/config.txt"}).status, 0);
  fs::create_directories(dir_.path() / "cfg" / "vok");
  dir_.write("secret", kSecret + "\n");
  const fs::path config = dir_.path() / "cfg" / "vok" / "config";
  const auto writeConfig = [&](const std::string& text, fs::perms mode) {
    dir_.write("cfg/vok/config", text);
    fs::permissions(config, mode);
  };
  const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  const fs::perms everyone = ownerOnly | fs::perms::group_read | fs::perms::others_read;
  writeConfig("# settings\n[default]\nhost = " + host_ + "\naccess-key = " + kKeyId +
                  "\nsecret-file = " + file("secret") + "\n\n[profile work]\nhost = " + host_ +
                  "\naccess-key = " + kKeyId + "\nsecret = " + kSecret +
                  "\n\n[nowhere]\nhost = localhost:1\n",
              ownerOnly);
  Environment e = env(false);
  e["XDG_CONFIG_HOME"] = (dir_.path() / "cfg").string();
  const auto vokPlain = [&](std::vector<std::string> args, const Environment& with) {
    args.insert(args.begin(), kVok);
    return run(args, with, dir_.path());
  };

  // [default], then a named profile by flag and by variable.
  Finished plain = vokPlain({"get", "books/config.txt", "-"}, e);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "from the config");
  EXPECT_EQ(vokPlain({"--profile", "work", "get", "books/config.txt", "-"}, e).out,
            "from the config");
  Environment viaVariable = e;
  viaVariable["VOK_PROFILE"] = "work";
  EXPECT_EQ(vokPlain({"get", "books/config.txt", "-"}, viaVariable).status, 0);
  // A flag wins over the profile, and so does the environment.
  EXPECT_EQ(
      vokPlain({"--profile", "nowhere", "--host", host_, "get", "books/config.txt", "-"}, e).status,
      1);  // nowhere has no credentials: AccessDenied, but from the right host
  EXPECT_NE(
      vokPlain({"--profile", "nowhere", "stat", "books/config.txt"}, e).err.find("transport error"),
      std::string::npos);
  Environment wrongSecret = e;
  wrongSecret["VOK_SECRET_ACCESS_KEY"] = "not-the-secret";
  EXPECT_NE(
      vokPlain({"get", "books/config.txt", "-"}, wrongSecret).err.find("SignatureDoesNotMatch"),
      std::string::npos);
  Environment otherHost = e;
  otherHost["VOK_HOST"] = "localhost:1";
  EXPECT_EQ(vokPlain({"get", "books/config.txt", "-"}, otherHost).status, 1);

  // Bad files: one line, exit 2, nothing sent (every profile names a dead
  // port, where a request would fail with 1) and no value repeated.
  const std::vector<
      std::tuple<const char*, std::string, fs::perms, std::vector<std::string>, const char*>>
      bad = {
          {"unknown key",
           "[default]\nhost = localhost:1\ncolour = " + kSecret + "\n",
           ownerOnly,
           {},
           "config:3: unknown key \"colour\""},
          {"no key = value",
           "[default]\nhost = localhost:1\n" + kSecret + "\n",
           ownerOnly,
           {},
           "config:3: not a \"key = value\" line"},
          {"a secret others may read",
           "[default]\nhost = localhost:1\naccess-key = K\nsecret = " + kSecret + "\n",
           everyone,
           {},
           "holds a secret but others may read it: chmod 600"},
          {"a secret the group may read",
           "[default]\nhost = localhost:1\naccess-key = K\nsecret = " + kSecret + "\n",
           ownerOnly | fs::perms::group_read,
           {},
           "holds a secret but others may read it: chmod 600"},
          // A secret with "=" at its end, as Base64 writes it, makes the
          // line look like "key = value".
          {"a secret without its \"=\"",
           "[default]\nhost = localhost:1\nsecret " + kSecret + "=\n",
           ownerOnly,
           {},
           "config:3: write \"secret = VALUE\""},
          {"a secret after a colon",
           "[default]\nhost = localhost:1\nsecret: " + kSecret + "=\n",
           ownerOnly,
           {},
           "config:3: write \"secret = VALUE\""},
          {"a secret alone",
           "[default]\nhost = localhost:1\n" + kSecret + "=\n",
           ownerOnly,
           {},
           "config:3: unknown key (not repeated"},
          {"a secret for the secret file's name",
           "[default]\nhost = localhost:1\naccess-key = K\nsecret-file = " + kSecret + "\n",
           ownerOnly,
           {},
           "cannot read the file named by secret-file in profile default of "},
          {"unknown profile",
           "[default]\nhost = localhost:1\n",
           ownerOnly,
           {"--profile", "absent"},
           "no profile absent in "},
          {"not a flag value",
           "[default]\nhost = localhost:1\nhttps = maybe\n",
           ownerOnly,
           {},
           "\"https\" in profile default wants true or false"},
      };
  for (const auto& [name, text, mode, extra, reason] : bad) {
    SCOPED_TRACE(name);
    writeConfig(text, mode);
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"stat", "books/config.txt"});
    const Finished f = vokPlain(args, e);
    EXPECT_EQ(f.status, 2) << f.err;
    ASSERT_FALSE(lines(f.err).empty());
    EXPECT_NE(lines(f.err)[0].find(reason), std::string::npos) << f.err;
    EXPECT_EQ(leakedPiece(f.out + f.err), "") << f.err;
  }
  // A profile asked for without a file at all.
  fs::remove(config);
  EXPECT_EQ(vokPlain({"--profile", "work", "stat", "books/config.txt"}, e).status, 2);
}

TEST_F(ServedVok, TheS3StyleProfileSignsAndNamesAsSuchStoresDo) {
  // A signed URL needs no request: its parameter names and the signer's
  // answer show the profile. V4 is the S3-style profile's default, the
  // six-string form when asked for.
  const Finished s3 = vok({"--service-profile", "s3", "url", "books/k"});
  ASSERT_EQ(s3.status, 0) << s3.err;
  EXPECT_NE(s3.out.find("?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + kKeyId + "%2F"),
            std::string::npos)
      << s3.out;
  const Finished s3v2 = vok({"--service-profile", "s3", "--signature", "v2", "url", "books/k"});
  ASSERT_EQ(s3v2.status, 0) << s3v2.err;
  EXPECT_NE(s3v2.out.find("?AWSAccessKeyId=" + kKeyId + "&Expires="), std::string::npos)
      << s3v2.out;
  EXPECT_NE(s3v2.out.find("&Signature="), std::string::npos) << s3v2.out;
  const Finished plain = vok({"url", "books/k"});
  EXPECT_NE(plain.out.find("?VOKAccessKeyId=" + kKeyId + "&Expires="), std::string::npos)
      << plain.out;
  const Finished bad = run(vokArgs("localhost:1", {"--service-profile", "aws", "stat", "books/k"}),
                           env(), dir_.path());
  EXPECT_EQ(bad.status, 2) << bad.err;
  EXPECT_NE(bad.err.find("--service-profile wants vok or s3"), std::string::npos) << bad.err;
}

TEST_F(ServedVok, FailedDownloadLeavesTheTargetAsItWas) {
  dir_.write("keep.txt", "what was there before");
  // The target already exists and the key does not, so a download that opened the target before
  // knowing the answer would empty it.
  const Finished f = vok({"get", "books/never-stored", file("keep.txt")});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(readFile(file("keep.txt")), "what was there before");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Besides the kept file, an entry named "state" and the "process-" files that run() leaves are
  // allowed. Anything else, such as a partial download under a temporary name, fails.
  for (const auto& name : names) {
    EXPECT_TRUE(name == "keep.txt" || name == "state" || name.rfind("process-", 0) == 0)
        << "left behind: " << name;
  }
}

TEST_F(ServedVok, KeysHoldingQuestionMarksAndHashesAreObjectsLikeAnyOther) {
  // Each would end the path of a URL that sent it as it stands.
  const std::vector<std::string> keys = {"a?acl", "b#frag", "c?x=1#y", "d?/e#/f", "?", "#"};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    dir_.write("in.txt", "the object " + key);
    const Finished put = vok({"put", file("in.txt"), "marks/" + key});
    ASSERT_EQ(put.status, 0) << put.err;
    const Finished get = vok({"get", "marks/" + key, "-"});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "the object " + key);
    const Finished stat = vok({"stat", "--json", "marks/" + key});
    ASSERT_EQ(stat.status, 0) << stat.err;
    EXPECT_EQ(nlohmann::json::parse(stat.out).at("key"), key);
  }
  const Finished copy = vok({"cp", "marks/a?acl", "marks/copy#1"});
  ASSERT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(vok({"get", "marks/copy#1", "-"}).out, "the object a?acl");

  const Finished all = vok({"ls", "-r", "marks"});
  ASSERT_EQ(all.status, 0) << all.err;
  std::vector<std::string> listed = lines(all.out);
  std::vector<std::string> expected = keys;
  expected.push_back("copy#1");
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  // A prefix holding them lists what is under it.
  EXPECT_EQ(vok({"ls", "marks/d?/"}).out, "d?/e#/\n");

  for (const std::string& key : expected) {
    const Finished rm = vok({"rm", "marks/" + key});
    EXPECT_EQ(rm.status, 0) << key << ": " << rm.err;
  }
  const Finished none = vok({"ls", "-r", "marks"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");
}

TEST_F(ServedVok, AProgressStoreFolderOthersMayWriteOrALinkForItsLockFileIsRefused) {
  dir_.write("big.bin", patternBytes(9 * 1024 * 1024, 12));
  dir_.write("small.txt", "small");
  ASSERT_EQ(vok({"put", file("small.txt"), "books/small.txt"}).status, 0);
  dir_.write("other.txt", "not the lock file");
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> plant;  // in the store's folder, made 0700
    std::string reason;
  };
  std::vector<Case> cases = {
      {"a folder everyone may write", [](const fs::path& f) { fs::permissions(f, fs::perms::all); },
       "may be written by other users (mode 0777)"},
      {"a shared folder with the sticky bit",
       [](const fs::path& f) { fs::permissions(f, fs::perms::all | fs::perms::sticky_bit); },
       "may be written by other users (mode 1777)"},
      {"a folder the group may write",
       [](const fs::path& f) { fs::permissions(f, fs::perms::owner_all | fs::perms::group_all); },
       "may be written by other users (mode 0770)"},
      {"a symbolic link for the lock file",
       [&](const fs::path& f) {
         fs::create_symlink(dir_.path() / "planted", f / "progress.sqlite3.locks");
       },
       "progress.sqlite3.locks is a symbolic link: remove it"},
      {"a hard link for the lock file",
       [&](const fs::path& f) {
         fs::create_hard_link(dir_.path() / "other.txt", f / "progress.sqlite3.locks");
       },
       "progress.sqlite3.locks is not a file of this user's alone"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"a folder of another user",
                     [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); },
                     "belongs to another user (uid 65534)"});
  }
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = dir_.path() / ("state-" + std::to_string(++round));
    const fs::path folder = state / "vok" / "vok";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    c.plant(folder);
    Environment e = env();
    e["XDG_STATE_HOME"] = state.string();
    const std::string key = "books/refused-" + std::to_string(round) + ".bin";
    const std::string back = file("back-" + std::to_string(round) + ".txt");
    const std::vector<std::vector<std::string>> commands = {
        {"put", file("big.bin"), key},
        {"get", "books/small.txt", back},
    };
    for (const auto& args : commands) {
      const Finished f = vok(args, e);
      EXPECT_EQ(f.status, 1) << f.err;
      ASSERT_EQ(lines(f.err).size(), 1U) << f.err;
      EXPECT_NE(f.err.find(c.reason), std::string::npos) << f.err;
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "planted")) << "a file was made through the link";
    fs::remove(dir_.path() / "planted");
    EXPECT_FALSE(fs::exists(back));
    EXPECT_EQ(vok({"stat", key}).status, 1) << "the upload went ahead";
  }
  EXPECT_EQ(readFile(file("other.txt")), "not the lock file");
}

}  // namespace
}  // namespace vok::test
