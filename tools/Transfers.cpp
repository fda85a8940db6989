#include "Transfers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <mutex>
#include <thread>

#include "Interrupts.h"
#include "vok/VOKConstants.h"
#include "vok/VOKFile.h"
#include "vok/VOKTool.h"

namespace vok::tools {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// 32 hex digits are the 16 bytes of an MD5. An ETag with a suffix such as "-2" fails on both
// length and the dash, so it is not mistaken for a digest.
bool isHex32(const std::string& text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The library gives file digests in Base64; objects and ETags speak hex.
std::optional<std::string> base64ToHex(const std::string& text) {
  unsigned char bytes[64];
  if (text.empty() || text.size() > 88) return std::nullopt;
  const int decoded = EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as bytes.
  std::size_t length = static_cast<std::size_t>(decoded);
  // Takes one byte off for each trailing '='. An MD5 in Base64 is 24 characters ending in "==": it
  // decodes to 18 bytes, minus 2 is 16, which gives 32 hex digits.
  for (auto c = text.rbegin(); c != text.rend() && *c == '=' && length > 0; ++c) --length;
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < length; ++i) {
    hex += kHex[bytes[i] >> 4U];
    hex += kHex[bytes[i] & 0xFU];
  }
  return hex;
}

}  // namespace

std::optional<std::string> fileMd5Hex(const std::string& path) {
  const std::string digest = VOKTool::fileMD5(path);
  const auto hex = base64ToHex(digest);
  // Anything that is not exactly 16 bytes, including an empty digest, yields nullopt, so callers
  // must handle a missing digest.
  if (!hex || hex->size() != 32) return std::nullopt;
  return hex;
}

// HTTP header names are case-insensitive but the map's keys keep their spelling, so this scans
// with both sides lowered. If two keys differ only in case, the first in map order wins.
std::optional<std::string> headerValue(const VOKStringMap& headers, const std::string& name) {
  const std::string wanted = lower(name);
  for (const auto& [field, value] : headers) {
    if (lower(field) == wanted) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> contentLength(const VOKStringMap& headers) {
  const auto text = headerValue(headers, "Content-Length");
  // std::stoull alone would accept leading spaces and signs, and would turn "-1" into a huge
  // number, so only plain digits get through.
  if (!text || text->empty() ||
      !std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  try {
    return std::stoull(*text);
  } catch (const std::exception&) {
    // With digits assured, what remains is a value past the 64-bit range, which is treated like a
    // missing header.
    return std::nullopt;
  }
}

std::optional<std::string> objectMd5Hex(const VOKStringMap& headers,
                                        const std::string& metaPrefix) {
  // The digest kept in the user metadata takes precedence over the ETag. If it is absent or not 32
  // hex digits, the ETag gets its turn.
  if (auto kept = headerValue(headers, metaPrefix + kMd5Meta); kept && isHex32(lower(*kept))) {
    return lower(*kept);
  }
  auto etag = headerValue(headers, "ETag");
  if (!etag) return std::nullopt;
  std::string text = *etag;
  // The size check keeps a lone '"' out: it is both front and back, and size() - 2 would wrap.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  if (!isHex32(text)) return std::nullopt;
  return lower(text);
}

VOKErrorPtr uploadAndWait(const Session& session, const UploadRequest& request) {
  auto file = VOKFile::initWithBucket(session.bucket(request.bucket), request.key);
  file->setPath(request.path, request.contentType);
  session.configureUpload(*file);
  for (const auto& [name, value] : request.meta) file->setMetaKey(name, value);
  if (!request.resumable) {
    // On this thread: a pool of N threads has N uploads on the wire, not
    // as many as the client queue's workers.
    VOKErrorPtr error;
    file->upload(error);
    return error;
  }
  auto done = std::make_shared<std::promise<VOKErrorPtr>>();
  CompletionCallback callback = [done](bool ok, VOKErrorPtr error) {
    if (ok) {
      done->set_value(nullptr);
    } else {
      done->set_value(error ? error
                            : std::make_shared<VOKError>(VOK_CLIENT_ERROR_DOMAIN, 0,
                                                         VOKStringMap{{ERROR_MESSAGE, "failed"}}));
    }
  };
  auto outcome = done->get_future();
  file->resumableUploadWithCallback(callback, {});
  return outcome.get();
}

VOKErrorPtr downloadAndWait(const Session& session, const DownloadRequest& request) {
  auto file = VOKFile::initWithBucket(session.bucket(request.bucket), request.key);
  // The resumable download, which checks the file against the object's MD5
  // before it takes the target's name; on this thread, as uploadAndWait.
  file->setVerifyDownload(request.verify);
  file->setRangesInFlight(request.size > kRangedDownloadFrom ? kDownloadRanges : 1);
  VOKErrorPtr error;
  file->resumableDownloadTo(request.target, error);
  return error;
}

void runPool(std::size_t count, int jobs, const std::function<void(std::size_t)>& work,
             const std::function<void()>& interrupted, const std::function<void()>& tick,
             std::chrono::milliseconds interval) {
  Waiter waiter;
  std::atomic<std::size_t> next{0};
  std::atomic<int> running{0};
  const int threads =
      static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(jobs), count));
  if (threads == 0) return;
  running = threads;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) work(i);
      if (--running == 0) waiter.notify();
    });
  }
  if (!waiter.wait(tick, interval)) {
    interrupted();
    leaveNow(interruptedExitCode());
  }
  for (auto& thread : pool) thread.join();
}

}  // namespace vok::tools
