// vok get BUCKET/KEY FILE: a queued download into FILE (written whole or not
// at all), or to standard output for "-".
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "Commands.h"
#include "ErrorText.h"
#include "Interrupts.h"
#include "ObjectPath.h"
#include "ProgressMeter.h"
#include "Session.h"
#include "TerminalText.h"
#include "vok/VOKClient.h"
#include "vok/VOKFile.h"
#include "vok/VOKMeta.h"
#include "vok/VOKOperationQueue.h"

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

// A cancelled download ends on its worker, which removes what it wrote,
// before the process leaves; a second interrupt, or 10 s, leaves at once.
void awaitWindDown() {
  auto done = std::make_shared<Waiter>();
  std::thread([done] {
    VOKClient::sharedInstanceManage()->queue()->waitUntilAllOperationsAreFinished();
    done->notify();
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  done->wait(
      [&] {
        if (std::chrono::steady_clock::now() > deadline) leaveNow(interruptedExitCode());
      },
      std::chrono::milliseconds(100));
}

// Writes all of `bytes` to standard output; errno's text when it cannot.
std::optional<std::string> writeToStdout(const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string(std::strerror(n < 0 ? errno : EIO));
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// The bytes a range selects of an object of `size` bytes (0: unknown).
std::uint64_t selected(const VOKRange& range, std::uint64_t size) {
  if (size == 0) return 0;
  const auto begin = static_cast<std::uint64_t>(range.begin());
  const auto end = static_cast<std::uint64_t>(range.end());
  switch (range.form()) {
    case VOKRange::Form::Suffix:
      return std::min(end, size);
    case VOKRange::Form::Open:
      return begin < size ? size - begin : 0;
    case VOKRange::Form::Closed:
      break;
  }
  const std::uint64_t last = std::min(end, size - 1);
  return begin <= last ? last - begin + 1 : 0;
}

}  // namespace

int runGet(const GlobalOptions& global, const GetOptions& options) {
  const ObjectPath source = parseObjectPath(options.source);
  std::optional<VOKRange> range;
  if (!options.range.empty()) range = parseRange(options.range);
  const bool toStdout = options.file == "-";
  std::string target = options.file;
  const std::string what = "get " + source.text() + " -> " + (toStdout ? "stdout" : target);
  if (!toStdout && std::filesystem::is_directory(target)) {
    const std::string name = std::filesystem::path(source.key).filename().string();
    if (name.empty())
      throw UsageError("give a file name: the key " + source.key + " ends in \"/\"");
    target = (std::filesystem::path(target) / name).string();
  } else if (!toStdout && !target.empty() && target.back() == '/') {
    // Nothing is sent for a download that has nowhere to go.
    std::cerr << "vok: " << printable(what) << ": there is no folder " << printable(target)
              << " (make it first, or name a file without the \"/\")\n";
    return kExitFailure;
  }
  Session session(global);
  auto bucket = session.bucket(source.bucket);
  auto file = VOKFile::initWithBucket(bucket, source.key);
  if (range) {
    try {
      file->setByteRange(*range);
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
  if (range) total = selected(*range, total);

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
    awaitWindDown();
    return interruptedExitCode();
  }

  std::lock_guard lock(outcome->mutex);
  if (!outcome->ok) {
    meter->abandon();
    return reportFailure(what, outcome->error,
                         outcome->error ? session.hintFor(*outcome->error) : "");
  }
  std::uint64_t bytes = 0;
  if (toStdout) {
    bytes = outcome->body->size();
    std::cout.flush();
    if (const auto failure = writeToStdout(outcome->body->data(), bytes)) {
      meter->abandon();
      std::cerr << "vok: " << what << ": cannot write to standard output: " << *failure << "\n";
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
