#include "S3rverEnvironment.h"

#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <vector>

#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKTool.h"

extern char** environ;

namespace vok::test::stores {
namespace {

struct Server {
  bool available = false;
  std::string reason = "s3rver is not available: the environment has not started";
  std::string hostId;
  // Stays empty until the temporary folder exists; TearDown takes empty as nothing to clean up.
  std::filesystem::path data;
};

Server& server() {
  static Server s;
  return s;
}

// Registered during static initialization, so it is in place before main runs the tests.
// GoogleTest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new S3rverEnvironment);

std::string installFolder() {
  const char* given = std::getenv("VOK_S3RVER_HOME");
  // A variable that is set but empty counts as unset and falls back to the compiled-in folder.
  return given && *given ? given : VOK_S3RVER_HOME;
}

// Runs the project script with these arguments (no shell in between) and
// returns its exit status and standard output.
int runScript(const std::vector<std::string>& args, std::string& out) {
  std::vector<std::string> argv{"bash", VOK_S3RVER_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  // Pointers are taken only once argv is complete, since a later insertion could move the strings
  // and leave them dangling.
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = 0;
  // The server ends with this process, should it end without TearDown.
  std::vector<std::string> env{"VOK_S3RVER_OWNER=" + std::to_string(getpid())};
  // An inherited owner entry is dropped, so the child sees just the one naming this process.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("VOK_S3RVER_OWNER=", 0) != 0) env.emplace_back(*e);
  }
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const int spawned = posix_spawnp(&pid, "bash", &actions, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go, or the read loop below would never see end of
  // file.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return -1;
  }
  // Output is drained before waiting: a child blocked on a full pipe would never exit.
  char chunk[512];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal gives -1, as a failed pipe or spawn does, so it can't pass for exit status
  // 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void S3rverEnvironment::SetUp() {
  Server& s = server();
  const std::string home = installFolder();
  if (!std::filesystem::exists(std::filesystem::path(home) / "node_modules/s3rver/bin/s3rver.js")) {
    s.reason = "s3rver is not available: it is not installed in " + home +
               " (bash scripts/s3rver.sh install " + home + ")";
    std::cerr << s.reason << "\n";
    return;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "vok-s3rver-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    s.reason = "no temporary folder for s3rver";
    ADD_FAILURE() << s.reason;
    return;
  }
  // Stored before the start, so that after a failed start the log can still be read and TearDown
  // still removes the folder.
  s.data = pattern;
  std::string out;
  const int status = runScript(
      {"start", home, s.data.string(), "0", kOperationsBucket, kSignedKeysBucket, kOpenKeysBucket},
      out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (status != 0 || out.rfind("127.0.0.1:", 0) != 0) {
    // Installed but not starting is a fault, not a reason to skip.
    s.reason = "s3rver did not start (status " + std::to_string(status) + "): " + out;
    ADD_FAILURE() << s.reason << "\n" << s3rverLogTail();
    return;
  }
  s.hostId = out;
  s.available = true;
  // s3rver serves no bucket host names, and copies and signed URLs use the
  // names of S3-style stores ("x-amz-copy-source", "AWSAccessKeyId").
  auto client = VOKClient::sharedInstanceManage();
  client->setPathStyle(true);
  client->setServiceProfile(VOKServiceProfile::S3);
}

void S3rverEnvironment::TearDown() {
  Server& s = server();
  if (s.data.empty()) return;
  if (s.available) {
    std::string out;
    // EXPECT rather than ASSERT, so a failed stop is reported and the cleanup below still runs.
    EXPECT_EQ(runScript({"stop", s.data.string()}, out), 0) << out;
  }
  s.available = false;
  std::error_code ignored;
  std::filesystem::remove_all(s.data, ignored);
}

bool s3rverAvailable() { return server().available; }
std::string s3rverUnavailableReason() { return server().reason; }
std::string s3rverHostId() { return server().hostId; }

std::string s3rverLogTail() {
  std::ifstream in(server().data / "s3rver.log");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  // Keeps the last 4000 bytes: a log of 10000 is returned from offset 6000. A file that can't be
  // opened gives an empty string.
  return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

TokenCallback awsV2Signer(const std::string& accessKeyId, const std::string& secret,
                          std::shared_ptr<std::atomic<int>> calls) {
  return [accessKeyId, secret, calls](const std::string& method, const std::string& md5,
                                      const std::string& type, const std::string& date,
                                      const std::string& headers, const std::string& resource) {
    // The counter is shared with the caller and atomic, so it can be read while requests are being
    // signed.
    if (calls) ++*calls;
    // No newline is added between headers and resource, so a non-empty headers string must bring
    // its own. With empty md5, type and headers, a GET signs "GET\n\n\nDATE\nRESOURCE".
    return "AWS " + accessKeyId + ":" +
           VOKTool::calBase64Sha1WithData(
               method + "\n" + md5 + "\n" + type + "\n" + date + "\n" + headers + resource, secret);
  };
}

V4SignerCallback awsV4Signer(const std::string& secret, std::shared_ptr<std::atomic<int>> calls) {
  return [secret, calls](const std::string& stringToSign, const std::string& scope) {
    if (calls) ++*calls;
    const auto first = scope.find('/');
    const auto second = scope.find('/', first + 1);
    return VOKTool::signV4WithKey(
        VOKTool::deriveV4SigningKey(secret, scope.substr(0, first),
                                    scope.substr(first + 1, second - first - 1), "s3"),
        stringToSign);
  };
}

PlainReply plainGet(const std::string& url) {
  PlainReply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning a count other than the one received would make libcurl abort
  // the transfer.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* body) {
        static_cast<std::string*>(body)->append(data, size * n);
        return size * n;
      });
  const CURLcode result = curl_easy_perform(curl);
  // HTTP errors land here too: a 404 gives sent = true with status 404 and the server's error
  // body.
  if (result == CURLE_OK) {
    reply.sent = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    // Replaces whatever part of the body had arrived before the failure.
    reply.body = curl_easy_strerror(result);
  }
  curl_easy_cleanup(curl);
  return reply;
}

std::shared_ptr<VOKBucket> s3rverBucket(const std::string& name, bool signedRequests,
                                        TokenCallback signer) {
  auto bucket = VOKBucket::initWithBucket(name);
  bucket->setVokHostId(s3rverHostId());
  bucket->setAcl(signedRequests ? ACL_PRIVATE : ACL_PUBLIC_READ_WRITE);
  // An empty signer selects the built-in key pair. The callback is set for public buckets too; the
  // ACL above decides whether requests are signed.
  bucket->setGenerateToken(signer ? std::move(signer)
                                  : awsV2Signer(kS3rverAccessKeyId, kS3rverSecret));
  return bucket;
}

}  // namespace vok::test::stores
