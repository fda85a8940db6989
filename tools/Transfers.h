// The pieces a recursive put or get shares with the single-object commands:
// one upload or download waited for on the calling thread, the digest an
// object is compared by, and a pool of a few transfers at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Session.h"
#include "TransferDefaults.h"
#include "vok/VOKTypes.h"

namespace vok::tools {

// The metadata entry (after the profile's prefix) that keeps a file's hex
// MD5 on an object sent in parts, whose ETag is no MD5.
inline constexpr const char* kMd5Meta = "md5";

// The hex MD5 of the file at `path`; nullopt when it cannot be read.
std::optional<std::string> fileMd5Hex(const std::string& path);

// The hex MD5 the object's reply headers vouch for: metaPrefix + kMd5Meta,
// else an ETag of 32 hex digits (one request's ETag is its MD5); nullopt
// otherwise.
std::optional<std::string> objectMd5Hex(const VOKStringMap& headers, const std::string& metaPrefix);
// The header `name` (any letter case).
std::optional<std::string> headerValue(const VOKStringMap& headers, const std::string& name);
// Content-Length as a number; nullopt when absent or not a number.
std::optional<std::uint64_t> contentLength(const VOKStringMap& headers);

struct UploadRequest {
  std::string path;
  std::string bucket;
  std::string key;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> meta;  // full header names
  bool resumable = false;
};

// Uploads and waits on the calling thread; nullptr once stored.
VOKErrorPtr uploadAndWait(const Session& session, const UploadRequest& request);
struct DownloadRequest {
  std::string bucket;
  std::string key;
  std::string target;
  std::uint64_t size = 0;  // as listed: above kRangedDownloadFrom, kDownloadRanges at once
  bool verify = true;      // the file checked against the object's MD5
};

// Downloads into `target` (whole or not at all, checked unless told
// otherwise) on the calling thread; nullptr once written.
VOKErrorPtr downloadAndWait(const Session& session, const DownloadRequest& request);

// Runs work(i) for i in [0, count) on up to `jobs` threads; waits for all,
// or ends the process when a termination signal comes first, after
// `interrupted` has said what that leaves.
// While waiting, runs `tick` every `interval` (never when that is zero).
void runPool(std::size_t count, int jobs, const std::function<void(std::size_t)>& work,
             const std::function<void()>& interrupted, const std::function<void()>& tick = {},
             std::chrono::milliseconds interval = std::chrono::milliseconds::zero());

}  // namespace vok::tools
