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
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "vok/VOKThreadSafety.h"
#include "vok/vok.h"

namespace vok::demo {

namespace {

namespace fs = std::filesystem;
using emulator::Emulator;
using emulator::JournalEntry;

constexpr const char* kBucket = "demo";
// The emulator's options, the signer and the signed URL share this id; the emulator knows no other
// from these options, so they have to change together.
constexpr const char* kAccessKeyId = "demo-key";
// Generous: a busy machine is slow, and a wait that succeeds returns early.
constexpr std::chrono::seconds kWait{120};

// Made anew for each run and handed to both the emulator and the signer. Base64 turns 3 bytes into
// 4 characters, so 24 bytes give 32 without padding.
std::string randomSecret() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "demo-secret-if-no-random";
  return VOKTool::base64forData(bytes, sizeof bytes);
}

// A folder for the demo's files, removed with them at the end.
class ScratchDir {
 public:
  // mkdtemp replaces the X's in the string itself, so pattern holds the real name only after the
  // call. On failure path_ stays empty, and that is what ok() reports.
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "vok-demo-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The error_code overload keeps the destructor from throwing when something cannot be removed.
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // A copy would remove the folder while the other object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return !path_.empty(); }
  // Needs ok(): with an empty path_ the result would be a name relative to the current folder.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The outcome of one queued call, handed over from the worker thread.
struct Outcome {
  vok::Mutex mutex;
  vok::CondVar changed;
  bool done VOK_GUARDED_BY(mutex) = false;
  bool ok VOK_GUARDED_BY(mutex) = false;
  VOKBufferPtr body VOK_GUARDED_BY(mutex);
  VOKErrorPtr error VOK_GUARDED_BY(mutex);
  std::vector<float> progress VOK_GUARDED_BY(mutex);

  void finish(bool success, VOKBufferPtr data, VOKErrorPtr failure) {
    vok::MutexLock lock(mutex);
    done = true;
    ok = success;
    body = std::move(data);
    error = std::move(failure);
    changed.notifyAll();
  }
  void step(float fraction) {
    vok::MutexLock lock(mutex);
    progress.push_back(fraction);
  }
  bool wait() {
    vok::MutexLock lock(mutex);
    return changed.waitFor(lock, kWait, [this]() VOK_REQUIRES(mutex) { return done; });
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

// Builds a short text such as "HTTP 404 NoSuchKey" for a service error; other domains appear by
// name in place of "HTTP". A null error gives "no error".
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
  // A code that merely repeats the number is passed over for the message: code 404 with Code "404"
  // and Message "Not Found" gives "HTTP 404 Not Found". When the code says more than the number,
  // the message is left out.
  if (code != d.end() && code->second != std::to_string(error->code())) {
    text += " " + code->second;
  } else if (message != d.end()) {
    text += " " + message->second;
  }
  return text;
}

// Header names have no fixed letter case, so the comparison ignores it. An absent header and an
// empty value both give "", which the callers' checks treat as a mismatch.
std::string header(const VOKStringMap& headers, const std::string& name) {
  for (const auto& [field, value] : headers) {
    // The sizes must be equal before std::equal runs, because it reads as many characters from
    // name as field has.
    if (field.size() == name.size() &&
        std::equal(field.begin(), field.end(), name.begin(), [](char a, char b) {
          // The casts are needed because tolower is undefined for negative values, which a plain
          // char can hold.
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
    // A plain substring test, so a needle has to be distinct enough: "/hello.txt" does not match
    // "/hello-copy.txt".
    if (e.method == method && e.target.find(needle) != std::string::npos) found.push_back(e);
  }
  return found;
}

// Waits until `ready` holds of the journal. The emulator records a request
// once its reply is out, which may be just after the client has read it.
template <class Ready>
bool waitForJournal(const Emulator& server, Ready ready) {
  // The steady clock keeps the limit right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The condition is tested before the deadline, so a journal that already satisfies it costs no
  // waiting.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Waits for one entry more than there are now, but for 100 ms at most. An entry that slips in
    // between the test and this call therefore delays the next test only briefly.
    server.waitForJournal(server.journal().size() + 1, std::chrono::milliseconds(100));
  }
  return true;
}

// Counts the requests like the next one, then tells the status the
// emulator gave it.
class ReplyStatus {
 public:
  // Has to be created before the request is sent, because it notes how many matching entries exist
  // already. The journal must not be cleared between this and status().
  ReplyStatus(const Emulator& server, std::string method, std::string needle)
      : server_(server),
        method_(std::move(method)),
        needle_(std::move(needle)),
        before_(matching(server_, method_, needle_).size()) {}
  // Waits for an entry beyond the noted count and returns the newest one's status, or 0 if none
  // arrives within kWait. After one earlier GET of /hello.txt, before_ is 1 and the second GET is
  // the one reported.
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
  // Stays last: members are initialised in the order of their declaration, and this one is
  // computed from the three above.
  std::size_t before_;
};

// Adding 0.5 before the cast rounds to the nearest whole percent: 0.125 becomes 13%, not 12%.
std::string percent(float fraction) {
  return std::to_string(static_cast<int>(fraction * 100.0F + 0.5F)) + "%";
}

// "12% 25% ... 100%": the progress reports that crossed each eighth.
std::string progressLine(const std::vector<float>& steps) {
  std::string line;
  // Starts below zero so that the first report is shown even when it lies in eighth 0.
  int shown = -1;
  for (float f : steps) {
    // Reports of 0.1, 0.2, 0.22 and 0.3 fall into eighths 0, 1, 1 and 2, so the line reads "10%
    // 20% 30%".
    const int eighth = static_cast<int>(f * 8.0F);
    if (eighth > shown) {
      shown = eighth;
      line += (line.empty() ? "" : " ") + percent(f);
    }
  }
  // Adds the final report when its eighth was already shown by an earlier one: 0.90 and 0.95 are
  // both in eighth 7 and give "90% 95%". The comparison with the last word avoids printing the
  // same percentage twice; for a line of one word rfind gives npos, and npos + 1 is 0, the whole
  // line.
  if (!steps.empty() && static_cast<int>(steps.back() * 8.0F) == shown &&
      line.substr(line.rfind(' ') + 1) != percent(steps.back())) {
    line += " " + percent(steps.back());
  }
  return line.empty() ? "none" : line;
}

struct CurlReply {
  // Stays 0 when no reply was received, which matches no HTTP status.
  long status = 0;
  std::string body;
};

// libcurl may call this many times for one body, so it appends. It must return the full byte
// count, as any other number makes the transfer fail.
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
  // Keeps libcurl from using signals for its timeouts, which do not go well with the other threads
  // in this process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // An HTTP error status is still CURLE_OK here, because CURLOPT_FAILONERROR is not set. That is
  // how a refused request comes back as status 403 and not as 0.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_easy_cleanup(curl);
  return reply;
}

// The fixed seed gives the same bytes for the same size on every run on a given machine.
bool writeRandomFile(const std::string& path, std::size_t size) {
  std::mt19937_64 random(20240601);
  std::string bytes(size, '\0');
  // Writes whole 8-byte words; what is left over keeps its zero bytes. For 3145745 bytes, that is
  // the last byte.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(&bytes[i], &word, 8);
  }
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing first brings out write errors that would otherwise wait in the buffer until the
  // stream is closed.
  return static_cast<bool>(out.flush());
}

// Part numbers of the part uploads in the journal, in the order sent, and
// how many initiate and complete requests went out.
struct MultipartTraffic {
  // One entry per send, so a part that is sent three times appears three times.
  std::vector<int> parts;
  std::set<std::string> uploadIds;  // of the part sends
  // A part stays in this set even if a later send of it succeeds.
  std::set<int> failedParts;
  int initiates = 0;
  int completes = 0;
};

// Reads the journal as it stands and does not wait, so callers first use waitForJournal for the
// entries they depend on.
MultipartTraffic multipartTraffic(const Emulator& server, const std::string& key) {
  // Static, so the patterns are compiled once although this function runs again on each turn of a
  // wait.
  static const std::regex partNumber("[?&]partNumber=([0-9]+)");
  static const std::regex uploadId("[?&]uploadId=([^&]+)");
  MultipartTraffic traffic;
  for (const JournalEntry& e : server.journal()) {
    // Comparing at position 0 means the target must begin with the key and a query; a plain PUT or
    // GET of the same object is left out.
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

// Shows the first and last part in sending order, not the smallest and largest. Parts 4 to 32 sent
// once each read "4-32 (29 sends)".
std::string partRange(const std::vector<int>& parts) {
  if (parts.empty()) return "none";
  return std::to_string(parts.front()) + "-" + std::to_string(parts.back()) + " (" +
         std::to_string(parts.size()) + " sends)";
}

// True only for an unbroken run without repeats: 4 to 32 needs exactly 29 entries, and entry i
// must be 4 + i.
bool ascendingFrom(const std::vector<int>& parts, int first, int last) {
  if (parts.size() != static_cast<std::size_t>(last - first + 1)) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != first + static_cast<int>(i)) return false;
  }
  return true;
}

// What the steps share: where they write, the emulator, the signed bucket,
// and the handles and values that later steps take from earlier ones.
struct Demo {
  // Transcript, folder and emulator are held by reference, so they must outlive this object.
  Demo(Transcript& transcript, const ScratchDir& folder, Emulator& emulator,
       std::shared_ptr<VOKBucket> signedBucket)
      : t(transcript), scratch(folder), server(emulator), bucket(std::move(signedBucket)) {}

  Transcript& t;
  const ScratchDir& scratch;
  Emulator& server;
  std::shared_ptr<VOKBucket> bucket;
  std::string b = kBucket;

  const std::string text = "Hello from vok!\n";
  // These handles are null until the step that stores the object sets them: hello in
  // putWithMetadata, copy in copyObject, queued in queuedUpload. Each is set at the start of its
  // step, so it is there for later steps even when the step's check fails.
  std::shared_ptr<VOKData> hello;
  std::shared_ptr<VOKData> copy;
  std::shared_ptr<VOKFile> queued;
  std::string bigPath;

  // The resumable upload: 8 MiB in 256 KiB parts.
  const std::size_t resumableSize = 8 * 1024 * 1024;
  std::string resumablePath;
  std::set<std::string> firstIds;  // of the first run's part sends
};

// Upload with metadata.
void putWithMetadata(Demo& d) {
  d.hello = VOKData::initWithBucket(d.bucket, "hello.txt");
  d.hello->setData(VOKBuffer::make(d.text), "text/plain");
  d.hello->setMetaKey("x-vok-meta-author", "demo");
  VOKErrorPtr error;
  const ReplyStatus putReply(d.server, "PUT", "/hello.txt");
  d.hello->upload(error);
  // The status is not asked for after an error: if no request had reached the emulator, the call
  // would wait the whole of kWait.
  const int putStatus = error ? 0 : putReply.status();
  d.t.check(!error && putStatus == 200, "PUT " + d.b + "/hello.txt",
            error ? errorText(error)
                  : "HTTP " + std::to_string(putStatus) + ", " + std::to_string(d.text.size()) +
                        " bytes, x-vok-meta-author: demo");
}

// Metadata.
void headObject(Demo& d) {
  VOKErrorPtr error;
  const auto headers = VOKMeta::initWithBucket(d.bucket, "hello.txt")->getMeta(error);
  if (!headers) {
    d.t.check(false, "HEAD " + d.b + "/hello.txt", errorText(error));
    return;
  }
  // An absent header arrives here as an empty string, so it fails the check below and shows as a
  // gap in the transcript line.
  const std::string length = header(*headers, "Content-Length");
  const std::string type = header(*headers, "Content-Type");
  const std::string author = header(*headers, "x-vok-meta-author");
  d.t.check(
      length == std::to_string(d.text.size()) && type == "text/plain" && author == "demo",
      "HEAD " + d.b + "/hello.txt",
      "Content-Length " + length + ", Content-Type " + type + ", x-vok-meta-author " + author);
}

// Whole download.
void getWhole(Demo& d) {
  const std::string sentMd5 = VOKTool::calMd5SumWithData(d.text);
  VOKErrorPtr error;
  const ReplyStatus getReply(d.server, "GET", "/hello.txt");
  const VOKBufferPtr body = d.hello->get(error);
  const std::string gotMd5 = body ? VOKTool::calMd5SumWithData(body->str()) : "";
  // The reply status is read only when there is a body, which avoids a long wait for a request
  // that may not have been made.
  d.t.check(body && gotMd5 == sentMd5, "GET " + d.b + "/hello.txt",
            body ? "HTTP " + std::to_string(getReply.status()) + ", " +
                       std::to_string(body->size()) + " bytes, md5 " + gotMd5
                 : errorText(error));
}

// Ranged download.
void getRange(Demo& d) {
  // A handle of its own, so the range does not stay set on d.hello.
  auto ranged = VOKData::initWithBucket(d.bucket, "hello.txt");
  // Both ends are included: in "Hello from vok!" the characters at 6, 7, 8 and 9 are "from", four
  // bytes.
  ranged->setRangeFrom(6, 9);
  VOKErrorPtr error;
  const ReplyStatus rangeReply(d.server, "GET", "/hello.txt");
  const VOKBufferPtr body = ranged->get(error);
  d.t.check(body && body->str() == "from", "GET " + d.b + "/hello.txt bytes 6-9",
            body ? "HTTP " + std::to_string(rangeReply.status()) + ", " +
                       std::to_string(body->size()) + " bytes \"" + body->str() + "\""
                 : errorText(error));
}

// Copy inside the service.
void copyObject(Demo& d) {
  d.copy = VOKData::initWithBucket(d.bucket, "hello-copy.txt");
  VOKErrorPtr error;
  const ReplyStatus copyReply(d.server, "PUT", "/hello-copy.txt");
  d.copy->copyFromBucket(d.b, "hello.txt", error);
  // The copy is read back because the reply to the copy request alone does not show that the
  // content matches.
  const VOKBufferPtr body = error ? nullptr : d.copy->get(error);
  const std::string copyMd5 = body ? VOKTool::calMd5SumWithData(body->str()) : "";
  d.t.check(body && copyMd5 == VOKTool::calMd5SumWithData(d.text),
            "PUT " + d.b + "/hello-copy.txt (copy)",
            body ? "HTTP " + std::to_string(copyReply.status()) + ", the copy's md5 " + copyMd5
                 : errorText(error));
}

// A signed URL, fetched by plain HTTP; without its signature it is refused.
void signedURL(Demo& d) {
  const auto url = d.hello->getResourceURL(kAccessKeyId, 300);
  if (!url) {
    d.t.check(false, "signed URL", "no URL");
    return;
  }
  const CurlReply signedReply = fetch(*url);
  d.t.check(signedReply.status == 200 && signedReply.body == d.text, "signed URL, 300 s",
            "HTTP " + std::to_string(signedReply.status) + ", " +
                std::to_string(signedReply.body.size()) + " bytes");
  // Cuts off the whole query, which leaves the same address without what getResourceURL put there;
  // the private bucket is then expected to answer 403.
  const CurlReply bare = fetch(url->substr(0, url->find('?')));
  d.t.check(bare.status == 403, "the same URL unsigned", "HTTP " + std::to_string(bare.status));
}

// Queued upload with progress, on the client's worker threads.
void queuedUpload(Demo& d) {
  const std::size_t bigSize = 3 * 1024 * 1024 + 17;
  d.bigPath = d.scratch.file("three-mib.bin");
  writeRandomFile(d.bigPath, bigSize);
  d.queued = VOKFile::initWithBucket(d.bucket, "three-mib.bin");
  d.queued->setPath(d.bigPath, "application/octet-stream");
  Outcome up;
  const ReplyStatus upReply(d.server, "PUT", "/three-mib.bin");
  d.queued->uploadWithUploadCallback(up.completion(), up.steps());
  const bool ended = up.wait();
  vok::MutexLock lock(up.mutex);
  d.t.check(ended && up.ok, "queued PUT " + d.b + "/three-mib.bin",
            ended ? (up.ok ? "HTTP " + std::to_string(upReply.status()) + ", progress " +
                                 progressLine(up.progress)
                           : errorText(up.error))
                  : "no outcome");
}

// Queued download of the same object, with progress.
void queuedDownload(Demo& d) {
  Outcome down;
  d.queued->getWithDataCallback(down.data(), down.steps());
  const bool ended = down.wait();
  vok::MutexLock lock(down.mutex);
  const std::string md5 = down.body ? VOKTool::largeDataMD5(down.body) : "";
  const bool same = md5 == VOKTool::fileMD5(d.bigPath);
  d.t.check(ended && down.ok && same && !down.progress.empty() && down.progress.back() == 1.0F,
            "queued GET " + d.b + "/three-mib.bin",
            ended && down.body ? std::to_string(down.body->size()) + " bytes, progress " +
                                     progressLine(down.progress) + ", md5 " + md5 +
                                     (same ? " (same)" : " (DIFFERENT)")
                               : errorText(down.error));
}

// Delete; the object is gone afterwards.
void deleteCopy(Demo& d) {
  VOKErrorPtr error;
  const ReplyStatus deleteReply(d.server, "DELETE", "/hello-copy.txt");
  d.copy->deleteObject(error);
  const int deleteStatus = error ? 0 : deleteReply.status();
  // Integer division accepts any 2xx status: 204 / 100 is 2.
  d.t.check(!error && deleteStatus / 100 == 2, "DELETE " + d.b + "/hello-copy.txt",
            error ? errorText(error) : "HTTP " + std::to_string(deleteStatus));
  // Here the error is the wanted result. The check needs both no headers and a 404, so another
  // failure, such as a lost connection, does not pass for a deleted object.
  const auto gone = VOKMeta::initWithBucket(d.bucket, "hello-copy.txt")->getMeta(error);
  d.t.check(!gone && error && error->code() == 404, "HEAD " + d.b + "/hello-copy.txt",
            gone ? "still there" : errorText(error));
}

// The first run of the resumable upload: all three sends of part 4 fail,
// which ends it.
void resumableFirstRun(Demo& d) {
  d.resumablePath = d.scratch.file("eight-mib.bin");
  writeRandomFile(d.resumablePath, d.resumableSize);
  emulator::Fault fault;
  fault.kind = emulator::FaultKind::ErrorStatus;
  fault.method = "PUT";
  fault.targetPattern = "[?&]partNumber=4(&|$)";
  fault.count = 3;
  fault.status = 500;
  fault.errorCode = "InternalError";
  d.server.clearJournal();
  d.server.addFault(fault);
  {
    auto upload = VOKFile::initWithBucket(d.bucket, "eight-mib.bin");
    upload->setPath(d.resumablePath, "application/octet-stream");
    Outcome first;
    upload->resumableUploadWithCallback(first.completion(), first.steps());
    const bool ended = first.wait();
    vok::MutexLock lock(first.mutex);
    waitForJournal(d.server, [&] {
      const auto parts = multipartTraffic(d.server, "eight-mib.bin").parts;
      return std::count(parts.begin(), parts.end(), 4) >= 3;
    });
    const MultipartTraffic traffic = multipartTraffic(d.server, "eight-mib.bin");
    const bool stopped = ended && !first.ok && first.error && first.error->code() == 500;
    const auto refused = std::count(traffic.parts.begin(), traffic.parts.end(), 4);
    d.t.check(stopped && traffic.failedParts == std::set<int>{4} && refused == 3,
              "resumable PUT, first run",
              (stopped ? "stopped by " + errorText(first.error) : std::string("not stopped")) +
                  ": parts 1-3 accepted, part 4 failed " + std::to_string(refused) +
                  " sends; progress " + progressLine(first.progress));
  }
  d.server.clearFaults();
  d.firstIds = multipartTraffic(d.server, "eight-mib.bin").uploadIds;
  d.server.clearJournal();
}

// The second run continues from part 4, on a new handle as after a restart
// of the program: the saved progress is what carries the upload over.
void resumableSecondRun(Demo& d) {
  const int totalParts = static_cast<int>(d.resumableSize / MULTIPART_UPLOAD_BLOCK_SIZE);
  auto upload = VOKFile::initWithBucket(d.bucket, "eight-mib.bin");
  upload->setPath(d.resumablePath, "application/octet-stream");
  Outcome second;
  upload->resumableUploadWithCallback(second.completion(), second.steps());
  const bool ended = second.wait();
  vok::MutexLock lock(second.mutex);
  waitForJournal(d.server,
                 [&] { return multipartTraffic(d.server, "eight-mib.bin").completes > 0; });
  const MultipartTraffic traffic = multipartTraffic(d.server, "eight-mib.bin");
  d.t.check(ended && second.ok, "resumable PUT, second run",
            ended ? (second.ok ? "complete, progress " + progressLine(second.progress)
                               : errorText(second.error))
                  : "no outcome");
  const bool sameUpload = d.firstIds.size() == 1 && traffic.uploadIds == d.firstIds;
  d.t.check(sameUpload && ascendingFrom(traffic.parts, 4, totalParts) && traffic.completes == 1,
            "  what the second run sent",
            "parts " + partRange(traffic.parts) +
                (sameUpload ? " under the first run's upload id, " : " under another upload id, ") +
                std::to_string(traffic.completes) + " complete (journal)");
}

// The uploaded object, downloaded into a file and compared with the original.
void downloadIntoFile(Demo& d) {
  const std::string downloadPath = d.scratch.file("eight-mib.copy");
  auto download = VOKFile::initWithBucket(d.bucket, "eight-mib.bin");
  VOKErrorPtr error;
  download->downloadTo(downloadPath, error);
  const std::string originalMd5 = VOKTool::fileMD5(d.resumablePath);
  // After an error there may be no file to read, so no MD5 is taken; the error decides the check.
  const std::string downloadedMd5 = error ? "" : VOKTool::fileMD5(downloadPath);
  d.t.check(!error && downloadedMd5 == originalMd5, "GET " + d.b + "/eight-mib.bin into a file",
            error ? errorText(error)
                  : std::to_string(fs::file_size(downloadPath)) + " bytes, md5 " + downloadedMd5 +
                        (downloadedMd5 == originalMd5 ? " = the file's"
                                                      : " != the file's " + originalMd5));
}

// A service error, as the application sees it.
void serviceError(Demo& d) {
  VOKErrorPtr error;
  // The returned body is dropped, since this step looks at the error alone.
  VOKData::initWithBucket(d.bucket, "no-such-key")->get(error);
  d.t.check(error && error->code() == 404, "GET " + d.b + "/no-such-key", errorText(error));
}

// One step: its name (for a step that stops the demo) and what it does.
// Each writes its own transcript lines.
struct Step {
  const char* name;
  void (*run)(Demo&);
};

// In this order: later steps use what earlier ones stored.
constexpr Step kSteps[] = {
    {"upload with metadata", putWithMetadata},
    {"metadata", headObject},
    {"whole download", getWhole},
    {"ranged download", getRange},
    {"copy", copyObject},
    {"signed URL", signedURL},
    {"queued upload", queuedUpload},
    {"queued download", queuedDownload},
    {"delete", deleteCopy},
    {"resumable upload, first run", resumableFirstRun},
    {"resumable upload, second run", resumableSecondRun},
    {"download into a file", downloadIntoFile},
    {"service error", serviceError},
};

// The signer of the demo's application: the secret stays with it and the
// service; the library only ever sees finished Authorization values.
TokenCallback demoSigner(const std::string& secret) {
  // The secret is captured by value because the client keeps using the callback after this
  // function has returned.
  return
      [secret](const std::string& method, const std::string& md5, const std::string& type,
               const std::string& date, const std::string& headers, const std::string& resource) {
        // No line break is put between headers and resource. The emulator checks the signature
        // against the request, so any change in the order or the separators here leads to refused
        // requests.
        const std::string toSign =
            method + "\n" + md5 + "\n" + type + "\n" + date + "\n" + headers + resource;
        return std::string("VOK ") + kAccessKeyId + ":" +
               VOKTool::calBase64Sha1WithData(toSign, secret);
      };
}

}  // namespace

// Returns 0 when every check passed and 1 otherwise, also when the scratch folder or the emulator
// could not be set up. The scratch folder is declared before the emulator, so it is destroyed
// after it.
int runDemo(std::ostream& out) {
  Transcript t(out);
  ScratchDir scratch;
  if (!scratch.ok()) {
    t.check(false, "scratch folder", "cannot make one under " + fs::temp_directory_path().string());
    return 1;
  }
  // The upload progress of this demo stays with the demo.
  VOKMultipart::setProgressStorePath(scratch.file("progress.sqlite3"));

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
  // The host is read after start() has succeeded, and the client is set up before the first step
  // sends a request.
  client->setGlobalDefaultBucketHostId(server.hostId());
  client->setGlobalDefaultBucketAcl(ACL_PRIVATE);
  client->setGenerateToken(demoSigner(secret));
  Demo demo(t, scratch, server, VOKBucket::initWithBucket(kBucket));
  // A failed check does not end the loop; the following steps still run. Only an exception does.
  for (const Step& step : kSteps) {
    try {
      step.run(demo);
    } catch (const std::exception& e) {
      // Later steps build on this one: stop here, saying where.
      t.check(false, step.name, std::string("stopped: ") + e.what());
      break;
    }
  }

  server.stop();
  t.note(t.failures() == 0 ? "demo finished: every step gave what it should"
                           : "demo finished: " + std::to_string(t.failures()) +
                                 " step(s) did not give what they should");
  // Uses the same count as the closing note, so the exit value and the transcript agree.
  return t.failures() == 0 ? 0 : 1;
}

}  // namespace vok::demo
