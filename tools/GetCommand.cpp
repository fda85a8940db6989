// vok get BUCKET/KEY FILE: a queued download into FILE (written whole or not
// at all), or to standard output for "-". Into a file it is the resumable
// download by default, whose kept ranges let the same command continue
// after an interruption.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <span>
#include <thread>

#include "Commands.h"
#include "DownloadCheck.h"
#include "ErrorText.h"
#include "Interrupts.h"
#include "ObjectPath.h"
#include "ProgressMeter.h"
#include "Session.h"
#include "TerminalText.h"
#include "Transfers.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKFile.h"
#include "vok/VOKHTTPResponse.h"
#include "vok/VOKOperationQueue.h"
#include "vok/VOKThreadSafety.h"

namespace vok::tools {

namespace {

struct Outcome {
  explicit Outcome(const std::string& metaPrefix) : check(metaPrefix) {}

  vok::Mutex mutex;
  bool ok VOK_GUARDED_BY(mutex) = false;
  VOKErrorPtr error VOK_GUARDED_BY(mutex);
  std::atomic<std::uint64_t> written{0};  // to standard output
  std::atomic<std::uint64_t> resumed{0};  // bytes an earlier run kept
  std::atomic<std::uint64_t> size{0};     // the object's, once a reply said
  DownloadCheck check;                    // what the reply heads vouch for
  StreamMd5 digest;                       // of what went to standard output
};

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

// The object's size from a reply head: the GET's own, so the progress
// display costs no request of its own.
ReplyHeadCallback sizeFromHead(const std::shared_ptr<ProgressMeter>& meter, bool ranged,
                               const std::shared_ptr<Outcome>& outcome) {
  return [meter, ranged, outcome](const std::shared_ptr<VOKHTTPResponse>& reply) {
    if (reply) outcome->check.see(*reply);
    // One range's length is not the object's.
    if (reply && reply->statusCode() < 300 && reply->expectedContentLength() > 0 &&
        !(ranged && reply->statusCode() == 206)) {
      meter->setTotal(static_cast<std::uint64_t>(reply->expectedContentLength()));
      outcome->size = static_cast<std::uint64_t>(reply->expectedContentLength());
    }
    // The first of several ranges names the object's size after its "/".
    const std::string span =
        reply ? reply->valueForHTTPHeaderField("Content-Range").value_or("") : std::string();
    const auto slash = span.rfind('/');
    std::uint64_t total = 0;
    if (ranged && slash != std::string::npos &&
        std::from_chars(span.data() + slash + 1, span.data() + span.size(), total).ptr ==
            span.data() + span.size() &&
        total > 0) {
      meter->setTotal(total);
      outcome->size = total;
    }
  };
}

// What runGet does, as its options and the target's place decide.
struct GetPlan {
  ObjectPath source;
  std::optional<VOKRange> range;
  bool toStdout = false;
  std::string target;
  std::string what;
  bool resumable = false;
  int ranges = 1;       // fetched at once
  bool verify = false;  // checked here, where the library does not check
  std::string written;  // where a download the library does not check goes first
};

// Starts the download the plan names.
void startDownload(VOKFile& file, const GetPlan& plan, const std::shared_ptr<ProgressMeter>& meter,
                   const std::shared_ptr<Outcome>& outcome, const CompletionCallback& done) {
  ProgressCallback progress = [meter](float fraction) { meter->report(fraction); };
  const bool ranged = (plan.ranges > 1 || plan.resumable) && !plan.range;
  ReplyHeadCallback head = sizeFromHead(meter, ranged, outcome);
  if (plan.toStdout) {
    std::cout.flush();
    // Each piece goes out as it arrives; a write that fails stops the
    // download and says why.
    file.downloadWithBodyCallback(
        [outcome](std::span<const std::uint8_t> piece) -> VOKErrorPtr {
          if (const auto failure = writeToStdout(piece.data(), piece.size())) {
            return std::make_shared<VOKError>(
                VOK_CLIENT_ERROR_DOMAIN, 0,
                VOKStringMap{{ERROR_MESSAGE, "cannot write to standard output: " + *failure}});
          }
          outcome->written += piece.size();
          outcome->digest.add(piece);
          return nullptr;
        },
        done, progress, head);
  } else if (plan.resumable) {
    file.resumableDownloadTo(
        plan.target, done, progress,
        [meter, outcome](std::uint64_t kept, std::uint64_t length) {
          meter->setTotal(length);
          meter->setResumedBytes(kept);
          outcome->resumed = kept;
        },
        head);
  } else {
    file.downloadTo(plan.written, done, progress, head);
  }
}

// The check of a download the library did not check, and the checked file
// put in place; why not, when it fails (a file target is left as it was).
std::optional<std::string> checkDownload(const GetPlan& plan, Outcome& outcome) {
  if (plan.toStdout) {
    if (!plan.verify) return std::nullopt;
    const auto mismatch = outcome.check.mismatch(outcome.digest.hex());
    if (mismatch) return "what went to standard output is not the object: " + *mismatch;
    return std::nullopt;
  }
  if (plan.written == plan.target) return std::nullopt;
  const auto md5 = fileMd5Hex(plan.written);
  auto mismatch = md5 ? outcome.check.mismatch(*md5)
                      : std::optional<std::string>("the downloaded file cannot be read back");
  std::error_code error;
  if (!mismatch) std::filesystem::rename(plan.written, plan.target, error);
  if (error) mismatch = "cannot put the downloaded file in place: " + error.message();
  if (!mismatch) return std::nullopt;
  std::filesystem::remove(plan.written, error);
  return *mismatch + "; " + plan.target + " is as it was";
}

// Waits for the download, drawing its progress; the exit status.
int awaitDownload(const Session& session, VOKFile& file, const GetPlan& plan) {
  auto meter = std::make_shared<ProgressMeter>(plan.what, 0);
  auto waiter = std::make_shared<Waiter>();
  auto outcome = std::make_shared<Outcome>(session.metaPrefix());
  CompletionCallback done = [waiter, outcome](bool ok, VOKErrorPtr error) {
    {
      vok::MutexLock lock(outcome->mutex);
      outcome->ok = ok;
      outcome->error = std::move(error);
    }
    waiter->notify();
  };
  startDownload(file, plan, meter, outcome, done);
  if (!waiter->wait([&] { meter->draw(); }, meter->interval())) {
    file.cancel();
    meter->abandon();
    // The finished ranges are on record (an object of one range keeps
    // none); the worker winds down the rest.
    const bool keeps = plan.resumable && outcome->size > VOKFile::kDownloadRangeSize;
    std::cerr << "vok: " << printable(plan.what)
              << (keeps ? ": interrupted; run the same command again to resume the download\n"
                        : ": interrupted; nothing was written\n");
    awaitWindDown();
    return interruptedExitCode();
  }
  vok::MutexLock lock(outcome->mutex);
  if (!outcome->ok) {
    meter->abandon();
    const VOKErrorPtr error = outcome->error;
    const bool kept = error && keptForNextRun(*error);
    const std::string hint =
        error ? session.transferHint(*error, kept ? "the ranges fetched" : "") : "";
    return reportFailure(plan.what, told(error, plan.written, plan.target), hint);
  }
  if (const auto failure = checkDownload(plan, *outcome)) {
    meter->abandon();
    std::cerr << "vok: " << printable(plan.what) << ": " << printable(*failure) << "\n";
    return kExitFailure;
  }
  std::uint64_t bytes = outcome->written;
  if (!plan.toStdout) {
    std::error_code ignored;
    bytes = std::filesystem::file_size(plan.target, ignored);
  }
  std::string note;
  if (outcome->resumed > 0) note = "resumed after " + humanBytes(outcome->resumed);
  meter->finish(bytes, note);
  return kExitOk;
}

}  // namespace

int runGet(const GlobalOptions& global, const GetOptions& options) {
  GetPlan plan;
  plan.source = parseObjectPath(options.source);
  if (!options.range.empty()) plan.range = parseRange(options.range);
  plan.toStdout = options.file == "-";
  if (options.ranges < 1 || options.ranges > VOKFile::kMaxRangesInFlight) {
    throw UsageError("--ranges wants 1 to " + std::to_string(VOKFile::kMaxRangesInFlight));
  }
  plan.target = options.file;
  plan.what = "get " + plan.source.text() + " -> " + (plan.toStdout ? "stdout" : plan.target);
  if (!plan.toStdout && std::filesystem::is_directory(plan.target)) {
    const std::string name = std::filesystem::path(plan.source.key).filename().string();
    if (name.empty())
      throw UsageError("give a file name: the key " + plan.source.key + " ends in \"/\"");
    plan.target = (std::filesystem::path(plan.target) / name).string();
  } else if (!plan.toStdout && !plan.target.empty() && plan.target.back() == '/') {
    // Nothing is sent for a download that has nowhere to go.
    std::cerr << "vok: " << printable(plan.what) << ": there is no folder "
              << printable(plan.target) << " (make it first, or name a file without the \"/\")\n";
    return kExitFailure;
  }
  plan.resumable = !plan.toStdout && !plan.range && !options.noResumable;
  plan.ranges = options.ranges;
  // The resumable download checks itself; a byte range is not checked.
  plan.verify = !options.noVerify && !plan.range;
  plan.written = plan.target;
  if (plan.verify && !plan.toStdout && !plan.resumable) {
    const std::filesystem::path where(plan.target);
    plan.written = (where.parent_path() /
                    ("." + where.filename().string() + ".vokcheck-" + std::to_string(::getpid())))
                       .string();
  }
  Session session(global);
  auto file = VOKFile::initWithBucket(session.bucket(plan.source.bucket), plan.source.key);
  if (options.ranges > 1) file->setRangesInFlight(options.ranges);
  file->setVerifyDownload(!options.noVerify);
  if (plan.range) {
    try {
      file->setByteRange(*plan.range);
    } catch (const VOKException& e) {
      throw UsageError("--range " + options.range + ": " + e.reason());
    }
  }
  return awaitDownload(session, *file, plan);
}

}  // namespace vok::tools
