// The demo's steps. The emulator runs in this process, so the demo can show
// what went over the wire (its request journal) and interrupt an upload (a
// fault), which a real service would not let it do.
#include "demo/DemoRun.h"

#include <curl/curl.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "demo/Transcript.h"
#include "emulator/Emulator.h"
#include "vok/VOKFile.h"
#include "vok/VOKMultipart.h"
#include "vok/vok.h"

namespace vok::demo {

namespace {

namespace fs = std::filesystem;
using emulator::Emulator;
using emulator::JournalEntry;

constexpr const char* kBucket = "demo";
constexpr const char* kAccessKeyId = "demo-key";
// Generous: a busy machine is slow, and a wait that succeeds returns early.
constexpr std::chrono::seconds kWait{120};

std::string randomSecret() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "demo-secret-if-no-random";
  return VOKTool::base64forData(bytes, sizeof bytes);
}

// A folder for the demo's files, removed with them at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "vok-demo-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The outcome of one queued call, handed over from the worker thread.
struct Outcome {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool ok = false;
  VOKBufferPtr body;
  VOKErrorPtr error;
  std::vector<float> progress;

  void finish(bool success, VOKBufferPtr data, VOKErrorPtr failure) {
    std::lock_guard lock(mutex);
    done = true;
    ok = success;
    body = std::move(data);
    error = std::move(failure);
    changed.notify_all();
  }
  void step(float fraction) {
    std::lock_guard lock(mutex);
    progress.push_back(fraction);
  }
  bool wait() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [this] { return done; });
  }
  CompletionCallback completion() {
    return [this](bool success, VOKErrorPtr failure) { finish(success, nullptr, failure); };
  }
  DataCallback data() {
    return [this](VOKBufferPtr bytes, VOKErrorPtr failure) {
      finish(bytes != nullptr && !failure, bytes, failure);
    };
  }
  ProgressCallback steps() {
    return [this](float fraction) { step(fraction); };
  }
};

std::string errorText(const VOKErrorPtr& error) {
  if (!error) return "no error";
  const auto& d = error->details();
  // The details are the error document's elements, by name.
  auto code = d.find("Code");
  if (code == d.end()) code = d.find(ERROR_CODE);
  auto message = d.find("Message");
  if (message == d.end()) message = d.find(ERROR_MESSAGE);
  std::string text = error->domain() == VOK_SERVICE_ERROR_DOMAIN
                         ? "HTTP " + std::to_string(error->code())
                         : error->domain() + " " + std::to_string(error->code());
  if (code != d.end() && code->second != std::to_string(error->code())) {
    text += " " + code->second;
  } else if (message != d.end()) {
    text += " " + message->second;
  }
  return text;
}

std::string header(const VOKStringMap& headers, const std::string& name) {
  for (const auto& [field, value] : headers) {
    if (field.size() == name.size() &&
        std::equal(field.begin(), field.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return "";
}

// Requests of that method whose target holds `needle`, as the emulator
// recorded them so far.
std::vector<JournalEntry> matching(const Emulator& server, const std::string& method,
                                   const std::string& needle) {
  std::vector<JournalEntry> found;
  for (const JournalEntry& e : server.journal()) {
    if (e.method == method && e.target.find(needle) != std::string::npos) found.push_back(e);
  }
  return found;
}

// Waits until `ready` holds of the journal. The emulator records a request
// once its reply is out, which may be just after the client has read it.
template <class Ready>
bool waitForJournal(const Emulator& server, Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    server.waitForJournal(server.journal().size() + 1, std::chrono::milliseconds(100));
  }
  return true;
}

// Counts the requests like the next one, then tells the status the
// emulator gave it.
class ReplyStatus {
 public:
  ReplyStatus(const Emulator& server, std::string method, std::string needle)
      : server_(server),
        method_(std::move(method)),
        needle_(std::move(needle)),
        before_(matching(server_, method_, needle_).size()) {}
  int status() const {
    std::vector<JournalEntry> found;
    waitForJournal(server_, [&] {
      found = matching(server_, method_, needle_);
      return found.size() > before_;
    });
    return found.size() > before_ ? found.back().status : 0;
  }

 private:
  const Emulator& server_;
  std::string method_;
  std::string needle_;
  std::size_t before_;
};

std::string percent(float fraction) {
  return std::to_string(static_cast<int>(fraction * 100.0F + 0.5F)) + "%";
}

// "12% 25% ... 100%": the progress reports that crossed each eighth.
std::string progressLine(const std::vector<float>& steps) {
  std::string line;
  int shown = -1;
  for (float f : steps) {
    const int eighth = static_cast<int>(f * 8.0F);
    if (eighth > shown) {
      shown = eighth;
      line += (line.empty() ? "" : " ") + percent(f);
    }
  }
  if (!steps.empty() && static_cast<int>(steps.back() * 8.0F) == shown &&
      line.substr(line.rfind(' ') + 1) != percent(steps.back())) {
    line += " " + percent(steps.back());
  }
  return line.empty() ? "none" : line;
}

struct CurlReply {
  long status = 0;
  std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// A plain HTTP GET, as a browser or another program would fetch the URL.
CurlReply fetch(const std::string& url) {
  CurlReply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_easy_cleanup(curl);
  return reply;
}

bool writeRandomFile(const std::string& path, std::size_t size) {
  std::mt19937_64 random(20240601);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(&bytes[i], &word, 8);
  }
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

// Part numbers of the part uploads in the journal, in the order sent, and
// how many initiate and complete requests went out.
struct MultipartTraffic {
  std::vector<int> parts;
  std::set<std::string> uploadIds;  // of the part sends
  std::set<int> failedParts;
  int initiates = 0;
  int completes = 0;
};

MultipartTraffic multipartTraffic(const Emulator& server, const std::string& key) {
  static const std::regex partNumber("[?&]partNumber=([0-9]+)");
  static const std::regex uploadId("[?&]uploadId=([^&]+)");
  MultipartTraffic traffic;
  for (const JournalEntry& e : server.journal()) {
    if (e.target.rfind("/" + key + "?", 0) != 0) continue;
    std::smatch m;
    if (e.method == "PUT" && std::regex_search(e.target, m, partNumber)) {
      traffic.parts.push_back(std::stoi(m[1]));
      std::smatch id;
      if (std::regex_search(e.target, id, uploadId)) traffic.uploadIds.insert(id[1]);
      if (e.status >= 400) traffic.failedParts.insert(std::stoi(m[1]));
    } else if (e.method == "POST" && e.target.find("?uploads") != std::string::npos) {
      ++traffic.initiates;
    } else if (e.method == "POST" && e.target.find("uploadId=") != std::string::npos) {
      ++traffic.completes;
    }
  }
  return traffic;
}

std::string partRange(const std::vector<int>& parts) {
  if (parts.empty()) return "none";
  return std::to_string(parts.front()) + "-" + std::to_string(parts.back()) + " (" +
         std::to_string(parts.size()) + " sends)";
}

bool ascendingFrom(const std::vector<int>& parts, int first, int last) {
  if (parts.size() != static_cast<std::size_t>(last - first + 1)) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != first + static_cast<int>(i)) return false;
  }
  return true;
}

}  // namespace

int runDemo(std::ostream& out) {
  Transcript t(out);
  ScratchDir scratch;
  if (!scratch.ok()) {
    t.check(false, "scratch folder", "cannot make one under " + fs::temp_directory_path().string());
    return 1;
  }
  // The upload progress of this demo stays with the demo.
  VOKMultipart::setProgressStorePath(scratch.file("progress.sqlite3"));

  // The secret stays with the application and the service; the library only
  // ever sees finished Authorization values.
  const std::string secret = randomSecret();
  emulator::EmulatorOptions options;
  options.accessKeyId = kAccessKeyId;
  options.secretAccessKey = secret;
  options.defaultAccess = emulator::BucketAccess::Private;
  Emulator server(options);
  try {
    server.start();
  } catch (const std::exception& e) {
    t.check(false, "start the emulator", e.what());
    return 1;
  }
  t.note("emulator listening on " + server.hostId() + " (private buckets, signed requests)");

  auto client = VOKClient::sharedInstanceManage();
  client->setGlobalDefaultBucketHostId(server.hostId());
  client->setGlobalDefaultBucketAcl(ACL_PRIVATE);
  client->setGenerateToken([secret](const std::string& method, const std::string& md5,
                                    const std::string& type, const std::string& date,
                                    const std::string& headers, const std::string& resource) {
    const std::string toSign =
        method + "\n" + md5 + "\n" + type + "\n" + date + "\n" + headers + resource;
    return std::string("VOK ") + kAccessKeyId + ":" +
           VOKTool::calBase64Sha1WithData(toSign, secret);
  });
  auto bucket = VOKBucket::initWithBucket(kBucket);
  const std::string b = kBucket;

  // Upload with metadata.
  const std::string text = "Hello from vok!\n";
  auto hello = VOKData::initWithBucket(bucket, "hello.txt");
  hello->setData(VOKBuffer::make(text), "text/plain");
  hello->setMetaKey("x-vok-meta-author", "demo");
  VOKErrorPtr error;
  const ReplyStatus putReply(server, "PUT", "/hello.txt");
  hello->upload(error);
  const int putStatus = error ? 0 : putReply.status();
  t.check(!error && putStatus == 200, "PUT " + b + "/hello.txt",
          error ? errorText(error)
                : "HTTP " + std::to_string(putStatus) + ", " + std::to_string(text.size()) +
                      " bytes, x-vok-meta-author: demo");

  // Metadata.
  auto meta = VOKMeta::initWithBucket(bucket, "hello.txt");
  const auto headers = meta->getMeta(error);
  if (headers) {
    const std::string length = header(*headers, "Content-Length");
    const std::string type = header(*headers, "Content-Type");
    const std::string author = header(*headers, "x-vok-meta-author");
    t.check(
        length == std::to_string(text.size()) && type == "text/plain" && author == "demo",
        "HEAD " + b + "/hello.txt",
        "Content-Length " + length + ", Content-Type " + type + ", x-vok-meta-author " + author);
  } else {
    t.check(false, "HEAD " + b + "/hello.txt", errorText(error));
  }

  // Whole and ranged download.
  const std::string sentMd5 = VOKTool::calMd5SumWithData(text);
  const ReplyStatus getReply(server, "GET", "/hello.txt");
  VOKBufferPtr body = hello->get(error);
  const std::string gotMd5 = body ? VOKTool::calMd5SumWithData(body->str()) : "";
  t.check(body && gotMd5 == sentMd5, "GET " + b + "/hello.txt",
          body ? "HTTP " + std::to_string(getReply.status()) + ", " + std::to_string(body->size()) +
                     " bytes, md5 " + gotMd5
               : errorText(error));
  auto ranged = VOKData::initWithBucket(bucket, "hello.txt");
  ranged->setRangeFrom(6, 9);
  const ReplyStatus rangeReply(server, "GET", "/hello.txt");
  body = ranged->get(error);
  t.check(body && body->str() == "from", "GET " + b + "/hello.txt bytes 6-9",
          body ? "HTTP " + std::to_string(rangeReply.status()) + ", " +
                     std::to_string(body->size()) + " bytes \"" + body->str() + "\""
               : errorText(error));

  // Copy inside the service.
  auto copy = VOKData::initWithBucket(bucket, "hello-copy.txt");
  const ReplyStatus copyReply(server, "PUT", "/hello-copy.txt");
  copy->copyFromBucket(b, "hello.txt", error);
  body = error ? nullptr : copy->get(error);
  const std::string copyMd5 = body ? VOKTool::calMd5SumWithData(body->str()) : "";
  t.check(body && copyMd5 == sentMd5, "PUT " + b + "/hello-copy.txt (copy)",
          body ? "HTTP " + std::to_string(copyReply.status()) + ", the copy's md5 " + copyMd5
               : errorText(error));

  // A signed URL, fetched by plain HTTP; without its signature it is refused.
  const auto url = hello->getResourceURL(kAccessKeyId, 300);
  if (url) {
    const CurlReply signedReply = fetch(*url);
    t.check(signedReply.status == 200 && signedReply.body == text, "signed URL, 300 s",
            "HTTP " + std::to_string(signedReply.status) + ", " +
                std::to_string(signedReply.body.size()) + " bytes");
    const CurlReply bare = fetch(url->substr(0, url->find('?')));
    t.check(bare.status == 403, "the same URL unsigned", "HTTP " + std::to_string(bare.status));
  } else {
    t.check(false, "signed URL", "no URL");
  }

  // Queued upload and download with progress, on the client's worker threads.
  const std::size_t bigSize = 3 * 1024 * 1024 + 17;
  const std::string bigPath = scratch.file("three-mib.bin");
  writeRandomFile(bigPath, bigSize);
  auto queued = VOKFile::initWithBucket(bucket, "three-mib.bin");
  queued->setPath(bigPath, "application/octet-stream");
  {
    Outcome up;
    const ReplyStatus upReply(server, "PUT", "/three-mib.bin");
    queued->uploadWithUploadCallback(up.completion(), up.steps());
    const bool ended = up.wait();
    std::lock_guard lock(up.mutex);
    t.check(ended && up.ok, "queued PUT " + b + "/three-mib.bin",
            ended ? (up.ok ? "HTTP " + std::to_string(upReply.status()) + ", progress " +
                                 progressLine(up.progress)
                           : errorText(up.error))
                  : "no outcome");
  }
  {
    Outcome down;
    queued->getWithDataCallback(down.data(), down.steps());
    const bool ended = down.wait();
    std::lock_guard lock(down.mutex);
    const std::string md5 = down.body ? VOKTool::largeDataMD5(down.body) : "";
    const bool same = md5 == VOKTool::fileMD5(bigPath);
    t.check(ended && down.ok && same && !down.progress.empty() && down.progress.back() == 1.0F,
            "queued GET " + b + "/three-mib.bin",
            ended && down.body ? std::to_string(down.body->size()) + " bytes, progress " +
                                     progressLine(down.progress) + ", md5 " + md5 +
                                     (same ? " (same)" : " (DIFFERENT)")
                               : errorText(down.error));
  }

  // Delete; the object is gone afterwards.
  const ReplyStatus deleteReply(server, "DELETE", "/hello-copy.txt");
  copy->deleteObject(error);
  const int deleteStatus = error ? 0 : deleteReply.status();
  t.check(!error && deleteStatus / 100 == 2, "DELETE " + b + "/hello-copy.txt",
          error ? errorText(error) : "HTTP " + std::to_string(deleteStatus));
  const auto gone = VOKMeta::initWithBucket(bucket, "hello-copy.txt")->getMeta(error);
  t.check(!gone && error && error->code() == 404, "HEAD " + b + "/hello-copy.txt",
          gone ? "still there" : errorText(error));

  // A resumable upload of 8 MiB in 256 KiB parts. All three sends of part 4
  // fail, which ends the first run; the second continues from part 4.
  const std::size_t resumableSize = 8 * 1024 * 1024;
  const int totalParts = static_cast<int>(resumableSize / MULTIPART_UPLOAD_BLOCK_SIZE);
  const std::string resumablePath = scratch.file("eight-mib.bin");
  writeRandomFile(resumablePath, resumableSize);
  emulator::Fault fault;
  fault.kind = emulator::FaultKind::ErrorStatus;
  fault.method = "PUT";
  fault.targetPattern = "[?&]partNumber=4(&|$)";
  fault.count = 3;
  fault.status = 500;
  fault.errorCode = "InternalError";
  server.clearJournal();
  server.addFault(fault);
  {
    auto upload = VOKFile::initWithBucket(bucket, "eight-mib.bin");
    upload->setPath(resumablePath, "application/octet-stream");
    Outcome first;
    upload->resumableUploadWithCallback(first.completion(), first.steps());
    const bool ended = first.wait();
    std::lock_guard lock(first.mutex);
    waitForJournal(server, [&] {
      const auto parts = multipartTraffic(server, "eight-mib.bin").parts;
      return std::count(parts.begin(), parts.end(), 4) >= 3;
    });
    const MultipartTraffic traffic = multipartTraffic(server, "eight-mib.bin");
    const bool stopped = ended && !first.ok && first.error && first.error->code() == 500;
    const auto refused = std::count(traffic.parts.begin(), traffic.parts.end(), 4);
    t.check(stopped && traffic.failedParts == std::set<int>{4} && refused == 3,
            "resumable PUT, first run",
            (stopped ? "stopped by " + errorText(first.error) : std::string("not stopped")) +
                ": parts 1-3 accepted, part 4 failed " + std::to_string(refused) +
                " sends; progress " + progressLine(first.progress));
  }
  server.clearFaults();
  const std::set<std::string> firstIds = multipartTraffic(server, "eight-mib.bin").uploadIds;
  server.clearJournal();
  {
    // A new handle, as after a restart of the program: the saved progress is
    // what carries the upload over.
    auto upload = VOKFile::initWithBucket(bucket, "eight-mib.bin");
    upload->setPath(resumablePath, "application/octet-stream");
    Outcome second;
    upload->resumableUploadWithCallback(second.completion(), second.steps());
    const bool ended = second.wait();
    std::lock_guard lock(second.mutex);
    waitForJournal(server, [&] { return multipartTraffic(server, "eight-mib.bin").completes > 0; });
    const MultipartTraffic traffic = multipartTraffic(server, "eight-mib.bin");
    t.check(ended && second.ok, "resumable PUT, second run",
            ended ? (second.ok ? "complete, progress " + progressLine(second.progress)
                               : errorText(second.error))
                  : "no outcome");
    const bool sameUpload = firstIds.size() == 1 && traffic.uploadIds == firstIds;
    t.check(sameUpload && ascendingFrom(traffic.parts, 4, totalParts) && traffic.completes == 1,
            "  what the second run sent",
            "parts " + partRange(traffic.parts) +
                (sameUpload ? " under the first run's upload id, " : " under another upload id, ") +
                std::to_string(traffic.completes) + " complete (journal)");
  }
  const std::string downloadPath = scratch.file("eight-mib.copy");
  auto download = VOKFile::initWithBucket(bucket, "eight-mib.bin");
  download->downloadTo(downloadPath, error);
  const std::string originalMd5 = VOKTool::fileMD5(resumablePath);
  const std::string downloadedMd5 = error ? "" : VOKTool::fileMD5(downloadPath);
  t.check(!error && downloadedMd5 == originalMd5, "GET " + b + "/eight-mib.bin into a file",
          error ? errorText(error)
                : std::to_string(fs::file_size(downloadPath)) + " bytes, md5 " + downloadedMd5 +
                      (downloadedMd5 == originalMd5 ? " = the file's"
                                                    : " != the file's " + originalMd5));

  // A service error, as the application sees it.
  auto missing = VOKData::initWithBucket(bucket, "no-such-key");
  missing->get(error);
  t.check(error && error->code() == 404, "GET " + b + "/no-such-key", errorText(error));

  server.stop();
  t.note(t.failures() == 0 ? "demo finished: every step gave what it should"
                           : "demo finished: " + std::to_string(t.failures()) +
                                 " step(s) did not give what they should");
  return t.failures() == 0 ? 0 : 1;
}

}  // namespace vok::demo
