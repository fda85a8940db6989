// vok put FILE BUCKET/KEY: a plain queued upload, or the resumable multipart
// upload for large files, whose saved parts let the same command continue
// after an interruption.
#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>

#include "Commands.h"
#include "ErrorText.h"
#include "Interrupts.h"
#include "ObjectPath.h"
#include "ProgressMeter.h"
#include "Session.h"
#include "vok/VOKConstants.h"
#include "vok/VOKFile.h"

namespace vok::tools {

namespace {

constexpr std::uint64_t kResumableFrom = 8ULL << 20;

std::string guessContentType(const std::string& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".txt", "text/plain"},        {".html", "text/html"},      {".htm", "text/html"},
      {".css", "text/css"},          {".csv", "text/csv"},        {".js", "text/javascript"},
      {".json", "application/json"}, {".xml", "application/xml"}, {".pdf", "application/pdf"},
      {".zip", "application/zip"},   {".gz", "application/gzip"}, {".tar", "application/x-tar"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".svg", "image/svg+xml"},   {".webp", "image/webp"},
      {".mp3", "audio/mpeg"},        {".mp4", "video/mp4"},       {".wasm", "application/wasm"},
  };
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [suffix, type] : types) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

struct Outcome {
  std::mutex mutex;
  bool ok = false;
  VOKErrorPtr error;
};

}  // namespace

int runPut(const GlobalOptions& global, const PutOptions& options) {
  const ObjectPath target = parseObjectPath(options.target);
  std::vector<std::pair<std::string, std::string>> meta;
  for (const auto& entry : options.meta) meta.push_back(parseMeta(entry));
  Session session(global);

  std::error_code statError;
  const std::uint64_t size = std::filesystem::file_size(options.file, statError);
  // A file that cannot be examined takes the plain way, whose read says why.
  const bool resumable =
      options.resumable || (!options.noResumable && !statError && size >= kResumableFrom);

  auto file = VOKFile::initWithBucket(session.bucket(target.bucket), target.key);
  file->setPath(options.file,
                options.contentType.empty() ? guessContentType(options.file) : options.contentType);
  for (const auto& [name, value] : meta) file->setMetaKey("x-vok-meta-" + name, value);

  const std::string what = "put " + options.file + " -> " + target.text();
  auto meter = std::make_shared<ProgressMeter>(what, statError ? 0 : size);
  auto waiter = std::make_shared<Waiter>();
  auto outcome = std::make_shared<Outcome>();
  CompletionCallback done = [waiter, outcome](bool ok, VOKErrorPtr error) {
    {
      std::lock_guard lock(outcome->mutex);
      outcome->ok = ok;
      outcome->error = std::move(error);
    }
    waiter->notify();
  };
  ProgressCallback progress = [meter](float fraction) { meter->report(fraction); };

  if (resumable) {
    meter->setFirstStepBytes(static_cast<std::uint64_t>(MULTIPART_UPLOAD_BLOCK_SIZE));
    file->resumableUploadWithCallback(done, progress);
  } else {
    file->uploadWithUploadCallback(done, progress);
  }
  if (!waiter->wait([&] { meter->draw(); }, meter->interval())) {
    meter->abandon();
    if (resumable) {
      // The parts are sent by blocking calls on a worker, which nothing can
      // stop; every accepted part is already on record, so leaving now loses
      // at most the part in flight.
      std::cerr << "vok: " << what
                << ": interrupted; run the same command again to resume the upload\n";
      leaveNow(interruptedExitCode());
    }
    file->cancel();
    std::cerr << "vok: " << what << ": interrupted; the upload was cancelled\n";
    return interruptedExitCode();
  }

  std::lock_guard lock(outcome->mutex);
  if (!outcome->ok) {
    meter->abandon();
    return reportFailure(what, outcome->error);
  }
  std::string note;
  if (resumable) {
    note = "resumable upload";
    if (meter->resumedBytes() > 0) note += ", resumed after " + humanBytes(meter->resumedBytes());
  }
  meter->finish(size, note);
  return kExitOk;
}

}  // namespace vok::tools
