// Signature Version 4 on the wire. Every kind of request the library makes
// (object operations on the keys of the any-key tests, a range, metadata, a
// copy, HEAD, listing pages with a continuation token, unfinished-upload
// listing and abort, a resumable upload's initiate, parts and complete, a
// download in ranges, a session token) goes to an emulator that records
// it without checking signatures. Each request, as it reached the store, is
// signed again by botocore's S3SigV4Auth (an implementation independent of
// the library's) from the method, URL, signed headers, x-amz-date and
// payload hash it carried, and the two Authorization values must agree; the
// payload hash must be the SHA-256 of the body sent. Repeat sends are signed
// afresh under V4 and stay byte-identical under the token generator.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "emulator/Emulator.h"

extern char** environ;

using vok::emulator::FaultKind;
using vok::emulator::JournalEntry;
using namespace vok::test;

namespace {

constexpr const char* kKeyId = "AKIDV4WIRETEST";
constexpr const char* kSecret = "v4/wire+test=secret";
constexpr const char* kRegion = "eu-west-3";

// An emulator that keeps a journal and checks no signature: what it records
// is what the library sent, whatever it signed. Started for the suite and
// stopped after it.
std::unique_ptr<vok::emulator::Emulator>& storeSlot() {
  static std::unique_ptr<vok::emulator::Emulator> slot;
  return slot;
}
vok::emulator::Emulator& store() { return *storeSlot(); }

V4SignerCallback secretSigner() {
  return [](const std::string& stringToSign, const std::string& scope) {
    return VOKTool::signV4WithKey(
        VOKTool::deriveV4SigningKey(kSecret, scope.substr(0, 8), kRegion, "s3"), stringToSign);
  };
}

std::string describe(const VOKErrorPtr& error) {
  return error ? error->description() : std::string("no error");
}

// A request the library sent, with the body it carried when the test knows it.
struct Sent {
  JournalEntry entry;
  nlohmann::json body;  // null, {"text"} or {"file", "offset", "length"}
};

// Runs tests/files/botocore_v4.py on `items`; an empty list when it fails.
nlohmann::json botocore(const nlohmann::json& items) {
  TempDir dir;
  const std::string in = dir.write("in.json", items.dump());
  const std::string out = (dir.path() / "out.json").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string script = VOK_BOTOCORE_SIGNER;
  std::string python = "python3";
  char* argv[] = {python.data(), script.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run python3";
    return nlohmann::json::array();
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "botocore's signer failed (its output is above; python3-botocore is "
                     "installed by scripts/install-deps.sh)";
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(slurp(out), nullptr, false);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The headers V4 signs, chosen here from what arrived, not from the list the
// library signed.
nlohmann::json signedHeaders(const JournalEntry& entry) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : entry.headers) {
    const std::string n = lower(name);
    if (n == "host" || n == "content-md5" || n == "range" || n.starts_with("x-amz-") ||
        (n == "content-type" && !value.empty())) {
      headers.push_back({name, value});
    }
  }
  return headers;
}

// botocore writes ", " between the Authorization's parts.
std::string commaJoined(std::string text) {
  for (std::size_t at; (at = text.find(", ")) != std::string::npos;) text.erase(at + 1, 1);
  return text;
}

// Every request in `sent` agrees with botocore's signature of it, and every
// body the test knows hashes to the payload hash sent with it.
void expectBotocoreAgrees(const std::vector<Sent>& sent, const std::string& sessionToken = "") {
  nlohmann::json items = nlohmann::json::array();
  for (const Sent& s : sent) {
    items.push_back({{"kind", "header"},
                     {"method", s.entry.method},
                     {"url", "http://" + s.entry.header("Host") + s.entry.target},
                     {"headers", signedHeaders(s.entry)},
                     {"amzDate", s.entry.header("x-amz-date")},
                     {"payloadHash", s.entry.header("x-amz-content-sha256")},
                     {"accessKeyId", kKeyId},
                     {"secret", kSecret},
                     {"sessionToken", sessionToken},
                     {"region", kRegion},
                     {"service", "s3"},
                     {"body", s.body}});
  }
  const nlohmann::json answers = botocore(items);
  ASSERT_EQ(answers.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const JournalEntry& e = sent[i].entry;
    SCOPED_TRACE(e.method + " " + e.target);
    EXPECT_EQ(e.header("Authorization"), commaJoined(answers[i]["authorization"]));
    if (e.bodyLength == 0) {
      EXPECT_EQ(e.header("x-amz-content-sha256"),
                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    } else if (!answers[i]["bodyHash"].is_null()) {
      EXPECT_EQ(e.header("x-amz-content-sha256"), answers[i]["bodyHash"]);
    }
    if (!sessionToken.empty()) {
      EXPECT_EQ(e.header("x-amz-security-token"), sessionToken);
    }
  }
}

class V4Wire : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    storeSlot() = std::make_unique<vok::emulator::Emulator>(vok::emulator::EmulatorOptions{});
    storeSlot()->start();
  }
  static void TearDownTestSuite() { storeSlot().reset(); }

  void SetUp() override {
    store().clearFaults();
    store().clearJournal();
    VOKLog::setRequestSink([this](const VOKLog::Request&) { ++requests_; });
    client_->setServiceProfile(VOKServiceProfile::S3);
    client_->setRegion(kRegion);
    client_->setPathStyle(GetParam());
  }
  void TearDown() override { VOKLog::setRequestSink({}); }

  std::shared_ptr<VOKBucket> bucket(const std::string& name) {
    auto b = VOKBucket::initWithBucket(name);
    b->setVokHostId(store().hostId());
    b->setAcl(ACL_PRIVATE);
    b->setSigning(VOKSigning::V4);
    b->setV4Signer(secretSigner());
    b->setAccessKeyId(kKeyId);
    return b;
  }
  template <class Handle>
  std::shared_ptr<Handle> handle(std::shared_ptr<Handle> h) {
    h->setClient(client_);
    return h;
  }

  // Every request the library put on the wire since the last call, once
  // the store has recorded them all.
  std::vector<JournalEntry> sentSinceLast() {
    const std::size_t wanted = requests_.load();
    EXPECT_TRUE(store().waitForJournal(wanted, kWait));
    std::vector<JournalEntry> all = store().journal();
    std::vector<JournalEntry> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  std::vector<Sent> withBody(const std::vector<JournalEntry>& entries, nlohmann::json body) {
    std::vector<Sent> out;
    for (const auto& e : entries) out.push_back({e, e.bodyLength ? body : nlohmann::json()});
    return out;
  }

  std::shared_ptr<VOKClient> client_ = VOKClient::init();
  std::atomic<std::size_t> requests_{0};
  std::size_t seen_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Styles, V4Wire, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PathStyle" : "HostStyle"; });

TEST_P(V4Wire, ObjectOperationsOnEveryKeyAgreeWithBotocore) {
  const std::string keys[] = {
      "plain",
      "my photo.jpg",
      "a+b",
      "100%",
      "a%20b",
      "what?x=1",
      "a#b",
      "a&b",
      "a=b",
      "a;b",
      "user@host:1",
      "caf\xC3\xA9",
      "\xF0\x9F\x98\x80.txt",
      std::string("a\tb\x01\x7F", 5),
      "a//b",
      "../x",
      "a/./b/..c",
      "!$'()*,~",
      std::string(1008, 'k') + "/long key \xC3\xA9 end",
  };
  auto b = bucket("v4-keys");
  std::vector<Sent> sent;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const std::string body = "the object " + key;
    auto object = handle(VOKData::initWithBucket(b, key));
    object->setData(VOKBuffer::make(body), "text/plain; charset=utf-8");
    object->setMetaKey("x-amz-meta-Author", "  me   and  you ");
    VOKErrorPtr error;
    object->upload(error);
    EXPECT_FALSE(error) << describe(error);
    auto uploads = withBody(sentSinceLast(), {{"text", body}});
    sent.insert(sent.end(), uploads.begin(), uploads.end());

    auto reader = handle(VOKData::initWithBucket(b, key));
    const VOKBufferPtr got = reader->get(error);
    ASSERT_TRUE(got) << describe(error);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), body);
    reader->setRangeFrom(1, 4);
    reader->get(error);
    handle(VOKMeta::initWithBucket(b, key))->getMeta(error);
    auto copy = handle(VOKData::initWithBucket(b, key + ".copy"));
    copy->copyFromBucket("v4-keys", key, error);
    copy->deleteObject(error);
    for (auto& e : sentSinceLast()) sent.push_back({e, nullptr});
  }
  // Each kind of request went out, each signed.
  std::set<std::string> kinds;
  for (const Sent& s : sent) {
    kinds.insert(s.entry.method + (s.entry.hasHeader("Range") ? " range" : "") +
                 (s.entry.hasHeader("x-amz-copy-source") ? " copy" : ""));
    EXPECT_TRUE(s.entry.header("Authorization").starts_with("AWS4-HMAC-SHA256 Credential="));
  }
  EXPECT_EQ(kinds,
            (std::set<std::string>{"GET", "GET range", "HEAD", "PUT", "PUT copy", "DELETE"}));
  expectBotocoreAgrees(sent);
}

TEST_P(V4Wire, ListingsUploadsAndDownloadsAgreeWithBotocore) {
  TempDir dir;
  // Two parts of the S3-style profile's 8 MiB, and two ranges.
  const std::string bytes = patterned((9u << 20) + 123);
  const std::string path = dir.write("big.bin", bytes);
  auto b = bucket("v4-lists");
  std::vector<Sent> sent;

  Outcome outcome;
  auto file = handle(VOKFile::initWithBucket(b, "dir/big file.bin"));
  file->setPath(path, "application/octet-stream");
  file->setPartsInFlight(2);
  file->resumableUploadWithCallback(outcome.done(), outcome.onProgress());
  ASSERT_TRUE(outcome.wait());
  ASSERT_TRUE(outcome.success) << describe(outcome.error);
  std::uint64_t partSize = 0;
  for (auto& e : sentSinceLast()) {
    nlohmann::json body;
    if (const int part = partNumberOf(e.target); part > 0) {
      if (part == 1) partSize = e.bodyLength;
      body = {{"file", path},
              {"offset", static_cast<std::uint64_t>(part - 1) * partSize},
              {"length", e.bodyLength}};
    }
    sent.push_back({e, body});
  }
  ASSERT_GT(partSize, 0u);

  // The file in one request, blocking and queued, its hash taken in blocks
  // beside the MD5; a buffer large enough to be hashed beside it too.
  VOKErrorPtr error;
  auto single = handle(VOKFile::initWithBucket(b, "single"));
  single->setPath(path, "application/octet-stream");
  single->upload(error);
  ASSERT_FALSE(error) << describe(error);
  Outcome queued;
  single->uploadWithUploadCallback(queued.done(), queued.onProgress());
  ASSERT_TRUE(queued.wait());
  ASSERT_TRUE(queued.success) << describe(queued.error);
  const std::string large = bytes.substr(0, 3u << 20);
  auto buffer = handle(VOKData::initWithBucket(b, "buffer"));
  buffer->setData(VOKBuffer::make(large), "");
  buffer->upload(error);
  ASSERT_FALSE(error) << describe(error);
  for (auto& e : sentSinceLast()) {
    sent.push_back(
        {e, e.bodyLength == bytes.size()
                ? nlohmann::json{{"file", path}, {"offset", 0}, {"length", bytes.size()}}
                : nlohmann::json{{"file", path}, {"offset", 0}, {"length", large.size()}}});
  }

  auto download = handle(VOKFile::initWithBucket(b, "dir/big file.bin"));
  download->setRangesInFlight(2);
  download->setVerifyDownload(false);
  download->resumableDownloadTo((dir.path() / "back.bin").string(), error);
  ASSERT_FALSE(error) << describe(error);
  EXPECT_EQ(slurp((dir.path() / "back.bin").string()), bytes);

  auto listing = handle(VOKListing::initWithBucket(b));
  for (const char* key : {"p/a b", "p/c+d", "p/e"}) {
    auto o = handle(VOKData::initWithBucket(b, key));
    o->setData(VOKBuffer::make(key), "");
    o->upload(error);
  }
  const auto first = listing->listObjects({.prefix = "p/", .pageSize = 1}, error);
  ASSERT_TRUE(first && first->isTruncated) << describe(error);
  listing->listObjects(
      {.prefix = "p/", .continuationToken = first->nextContinuationToken, .pageSize = 1}, error);
  ASSERT_FALSE(error) << describe(error);

  listing->listUploads({.prefix = "dir/"}, error);
  listing->abortUpload({.key = "dir/k e y", .uploadId = "some/id+="}, error);
  for (auto& e : sentSinceLast()) sent.push_back({e, nullptr});

  std::set<std::string> queries;
  for (const Sent& s : sent) {
    const std::string& t = s.entry.target;
    for (const char* name :
         {"?uploads", "partNumber=", "uploadId=", "list-type=2", "continuation-token="}) {
      if (t.find(name) != std::string::npos) queries.insert(name);
    }
    if (s.entry.hasHeader("Range")) queries.insert("range");
  }
  EXPECT_EQ(queries, (std::set<std::string>{"?uploads", "partNumber=", "uploadId=", "list-type=2",
                                            "continuation-token=", "range"}));
  expectBotocoreAgrees(sent);
}

TEST_P(V4Wire, ASessionTokenIsSentSignedAndInSignedURLs) {
  client_->setSessionToken("FQoGZXIvYXdzE/token+with=chars");
  auto b = bucket("v4-token");
  auto object = handle(VOKData::initWithBucket(b, "t o/k"));
  object->setData(VOKBuffer::make("token"), "text/plain");
  VOKErrorPtr error;
  object->upload(error);
  ASSERT_FALSE(error) << describe(error);
  object->get(error);
  std::vector<Sent> sent = withBody(sentSinceLast(), {{"text", "token"}});
  for (const Sent& s : sent) {
    EXPECT_NE(commaJoined(s.entry.header("Authorization")).find(";x-amz-security-token,"),
              std::string::npos);
  }
  expectBotocoreAgrees(sent, client_->sessionToken());

  // The same URL signed by botocore's query signer, from the URL's own date.
  const auto url = object->getResourceURL("", 3600);
  ASSERT_TRUE(url);
  const std::size_t query = url->find('?');
  const std::size_t date = url->find("X-Amz-Date=") + 11;
  const nlohmann::json answers = botocore(nlohmann::json::array({{
      {"kind", "query"},
      {"url", url->substr(0, query)},
      {"amzDate", url->substr(date, 16)},
      {"expires", 3600},
      {"accessKeyId", kKeyId},
      {"secret", kSecret},
      {"sessionToken", client_->sessionToken()},
      {"region", kRegion},
      {"service", "s3"},
  }}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(url->ends_with("&X-Amz-Signature=" + answers[0]["signature"].get<std::string>()))
      << *url;
  EXPECT_NE(url->find("&X-Amz-Security-Token=FQoGZXIvYXdzE%2Ftoken%2Bwith%3Dchars&"),
            std::string::npos);
}

// Repeat sends: under V4 each is signed afresh (the signer runs again, the
// send carries what it answered); under the token generator the three sends
// are the same bytes and the generator runs once.
TEST_P(V4Wire, RepeatSendsAreSignedAfreshUnderV4AndIdenticalUnderTheTokenGenerator) {
  // Parts smaller than an S3-style store takes keep the file small: the
  // signing is the same under either profile.
  client_->setServiceProfile(VOKServiceProfile::Vok);
  TempDir dir;
  const std::string path = dir.write("three.bin", patterned(600u << 10));
  struct Case {
    std::string name;
    bool v4;
    int partsInFlight;  // 0: a blocking upload of a buffer
  };
  const Case cases[] = {{"V4 upload", true, 0},
                        {"V4 parts one at a time", true, 1},
                        {"V4 parts in flight", true, 2},
                        {"token upload", false, 0},
                        {"token parts one at a time", false, 1},
                        {"token parts in flight", false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store().clearFaults();
    auto b = bucket("v4-repeat");
    auto calls = std::make_shared<std::atomic<int>>(0);
    if (c.v4) {
      // Answers a signature of its own for every call, so each send shows which call it carries.
      b->setV4Signer([calls](const std::string&, const std::string&) {
        const std::string n = std::to_string(++*calls);
        return std::string(64 - n.size(), '0') + n;
      });
    } else {
      b->setSigning(VOKSigning::TokenGenerator);
      b->setGenerateToken([calls](const std::string&, const std::string&, const std::string&,
                                  const std::string&, const std::string&, const std::string&) {
        return "VOK ID:" + std::to_string(++*calls);
      });
    }
    const std::string pattern = c.partsInFlight ? "partNumber=2&" : "^/";
    auto fault = makeFault(FaultKind::ErrorStatus, "PUT", pattern);
    fault.count = 2;
    store().addFault(fault);
    sentSinceLast();
    VOKErrorPtr error;
    if (c.partsInFlight == 0) {
      auto object = handle(VOKData::initWithBucket(b, "again"));
      object->setData(VOKBuffer::make("again"), "text/plain");
      object->upload(error);
      EXPECT_FALSE(error) << describe(error);
    } else {
      Outcome outcome;
      auto file = handle(VOKFile::initWithBucket(b, "again.bin"));
      file->setPath(path, "application/octet-stream");
      file->setPartsInFlight(c.partsInFlight);
      file->setPartSize(256u << 10);
      file->resumableUploadWithCallback(outcome.done(), outcome.onProgress());
      ASSERT_TRUE(outcome.wait());
      EXPECT_TRUE(outcome.success) << describe(outcome.error);
    }
    std::vector<JournalEntry> repeats;
    for (auto& e : sentSinceLast()) {
      if (e.method == "PUT" && (c.partsInFlight == 0 || partNumberOf(e.target) == 2)) {
        repeats.push_back(std::move(e));
      }
    }
    ASSERT_EQ(repeats.size(), 3u);
    std::set<std::string> authorizations;
    for (const auto& e : repeats) authorizations.insert(e.header("Authorization"));
    if (c.v4) {
      EXPECT_EQ(authorizations.size(), 3u);
      for (const auto& e : repeats) {
        EXPECT_EQ(e.header("x-amz-date").size(), 16u);
        EXPECT_TRUE(e.header("Authorization").starts_with("AWS4-HMAC-SHA256 Credential="));
      }
    } else {
      EXPECT_EQ(authorizations.size(), 1u);
      EXPECT_EQ(repeats[1].headers, repeats[0].headers);
      EXPECT_EQ(repeats[2].headers, repeats[0].headers);
      EXPECT_FALSE(repeats[0].hasHeader("x-amz-date"));
    }
  }
}

}  // namespace
