// vok get BUCKET/KEY FILE: a queued download into FILE (written whole or not
// at all), or to standard output for "-".
#include <algorithm>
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
#include "vok/VOKFile.h"
#include "vok/VOKMeta.h"

namespace vok::tools {

namespace {

struct Outcome {
  std::mutex mutex;
  bool ok = false;
  VOKBufferPtr body;
  VOKErrorPtr error;
};

std::uint64_t headerNumber(const VOKStringMap& headers, const std::string& name) {
  for (const auto& [field, value] : headers) {
    if (field.size() != name.size()) continue;
    if (!std::equal(field.begin(), field.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      continue;
    }
    try {
      return std::stoull(value);
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

int runGet(const GlobalOptions& global, const GetOptions& options) {
  const ObjectPath source = parseObjectPath(options.source);
  std::optional<std::pair<std::int64_t, std::int64_t>> range;
  if (!options.range.empty()) range = parseRange(options.range);
  const bool toStdout = options.file == "-";
  std::string target = options.file;
  if (!toStdout && std::filesystem::is_directory(target)) {
    const std::string name = std::filesystem::path(source.key).filename().string();
    if (name.empty())
      throw UsageError("give a file name: the key " + source.key + " ends in \"/\"");
    target = (std::filesystem::path(target) / name).string();
  }
  Session session(global);
  auto bucket = session.bucket(source.bucket);
  auto file = VOKFile::initWithBucket(bucket, source.key);
  if (range) {
    try {
      file->setRangeFrom(range->first, range->second);
    } catch (const VOKException& e) {
      throw UsageError("--range " + options.range + ": " + e.reason());
    }
  }

  // The size, for the progress display only: when this fails the download
  // fails too, and reports the service's error document.
  std::uint64_t total = 0;
  runInterruptibly([&] {
    VOKErrorPtr error;
    const auto headers = VOKMeta::initWithBucket(bucket, source.key)->getMeta(error);
    if (headers) total = headerNumber(*headers, "Content-Length");
  });
  if (range && total > 0) {
    const auto first = static_cast<std::uint64_t>(range->first);
    const auto last = std::min(static_cast<std::uint64_t>(range->second), total - 1);
    total = first <= last ? last - first + 1 : 0;
  }

  const std::string what = "get " + source.text() + " -> " + (toStdout ? "stdout" : target);
  auto meter = std::make_shared<ProgressMeter>(what, total);
  auto waiter = std::make_shared<Waiter>();
  auto outcome = std::make_shared<Outcome>();
  ProgressCallback progress = [meter](float fraction) { meter->report(fraction); };
  if (toStdout) {
    file->getWithDataCallback(
        [waiter, outcome](VOKBufferPtr body, VOKErrorPtr error) {
          {
            std::lock_guard lock(outcome->mutex);
            outcome->ok = body != nullptr && !error;
            outcome->body = std::move(body);
            outcome->error = std::move(error);
          }
          waiter->notify();
        },
        progress);
  } else {
    file->downloadTo(
        target,
        [waiter, outcome](bool ok, VOKErrorPtr error) {
          {
            std::lock_guard lock(outcome->mutex);
            outcome->ok = ok;
            outcome->error = std::move(error);
          }
          waiter->notify();
        },
        progress);
  }
  if (!waiter->wait([&] { meter->draw(); }, meter->interval())) {
    file->cancel();
    meter->abandon();
    std::cerr << "vok: " << what << ": interrupted; nothing was written\n";
    return interruptedExitCode();
  }

  std::lock_guard lock(outcome->mutex);
  if (!outcome->ok) {
    meter->abandon();
    return reportFailure(what, outcome->error);
  }
  std::uint64_t bytes = 0;
  if (toStdout) {
    bytes = outcome->body->size();
    std::cout.write(reinterpret_cast<const char*>(outcome->body->data()),
                    static_cast<std::streamsize>(bytes));
    std::cout.flush();
    if (!std::cout) {
      meter->abandon();
      std::cerr << "vok: " << what << ": cannot write to standard output\n";
      return kExitFailure;
    }
  } else {
    std::error_code ignored;
    bytes = std::filesystem::file_size(target, ignored);
  }
  meter->finish(bytes);
  return kExitOk;
}

}  // namespace vok::tools
