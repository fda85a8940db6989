// vok put FILE BUCKET/KEY: a plain queued upload, or the resumable multipart
// upload for large files, whose saved parts let the same command continue
// after an interruption. "-" reads standard input.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "Commands.h"
#include "DownloadCheck.h"
#include "ErrorText.h"
#include "Interrupts.h"
#include "MediaTypes.h"
#include "ObjectPath.h"
#include "ProgressMeter.h"
#include "Session.h"
#include "TerminalText.h"
#include "Transfers.h"
#include "vok/VOKConstants.h"
#include "vok/VOKFile.h"
#include "vok/VOKMultipart.h"
#include "vok/VOKThreadSafety.h"

namespace vok::tools {

namespace {

namespace fs = std::filesystem;

struct Outcome {
  vok::Mutex mutex;
  bool ok VOK_GUARDED_BY(mutex) = false;
  VOKErrorPtr error VOK_GUARDED_BY(mutex);
};

// Standard input, read once: whole in memory while it fits in one part;
// longer, it is spooled into an unnamed file (gone with the process) that
// the multipart upload reads, with a progress store of its own that is
// removed at the end, since a stream cannot be read again to resume.
class StdinSource {
 public:
  StdinSource() = default;
  StdinSource(const StdinSource&) = delete;
  StdinSource& operator=(const StdinSource&) = delete;
  ~StdinSource() {
    if (fd_ >= 0) ::close(fd_);
    removeStore();
  }

  void removeStore() {
    if (storeDir_.empty()) return;
    std::error_code ignored;
    fs::remove_all(storeDir_, ignored);
    storeDir_.clear();
  }

  // Reads all of standard input. Throws std::runtime_error with the reason.
  void read(std::uint64_t partSize) {
    std::vector<std::uint8_t> chunk(1 << 16);
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(std::string("standard input: ") + std::strerror(errno));
      if (n == 0) break;
      size_ += static_cast<std::uint64_t>(n);
      if (fd_ < 0) {
        head_.insert(head_.end(), chunk.begin(), chunk.begin() + n);
        if (head_.size() > partSize) {
          spill();
          head_.clear();
          head_.shrink_to_fit();
        }
      } else {
        writeAll(chunk.data(), static_cast<std::size_t>(n));
      }
    }
  }

  std::uint64_t size() const { return size_; }
  bool spooled() const { return fd_ >= 0; }
  VOKBufferPtr bytes() const { return VOKBuffer::make(std::string(head_.begin(), head_.end())); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  std::string storePath() {
    std::string pattern = (fs::temp_directory_path() / "vok-stdin-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a folder for the upload's progress: " +
                               std::string(std::strerror(errno)));
    }
    storeDir_ = pattern;
    return (fs::path(storeDir_) / "progress.sqlite3").string();
  }

 private:
  void spill() {
    const std::string dir = fs::temp_directory_path().string();
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      throw std::runtime_error("cannot hold standard input in " + dir + ": " +
                               std::strerror(errno));
    }
    writeAll(head_.data(), head_.size());
  }
  void writeAll(const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, bytes, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        throw std::runtime_error("cannot hold standard input in " +
                                 fs::temp_directory_path().string() + ": " + std::strerror(errno));
      }
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  std::vector<std::uint8_t> head_;
  std::uint64_t size_ = 0;
  int fd_ = -1;
  std::string storeDir_;
};

}  // namespace

namespace {

// What is sent, as runPut found it.
struct PutPlan {
  bool fromStdin = false;
  std::uint64_t size = 0;
  bool sizeKnown = true;
  bool resumable = false;
  std::string path;  // the file, or standard input's spool
  std::string what;  // "put FILE -> BUCKET/KEY"
};

// Reads standard input or examines the file; false, after the failure
// line, when standard input cannot be read.
bool planSource(const PutOptions& options, std::uint64_t partSize, StdinSource& input,
                PutPlan& plan) {
  plan.path = options.file;
  if (!plan.fromStdin) {
    std::error_code statError;
    plan.size = fs::file_size(options.file, statError);
    plan.sizeKnown = !statError;
    // A file that cannot be examined takes the plain way, whose read says why.
    plan.resumable = options.resumable ||
                     (!options.noResumable && plan.sizeKnown && plan.size >= kResumableFrom);
    if (!plan.sizeKnown) plan.size = 0;
    return true;
  }
  try {
    input.read(partSize);
  } catch (const std::exception& e) {
    std::cerr << "vok: " << printable(plan.what) << ": " << e.what() << "\n";
    return false;
  }
  plan.size = input.size();
  plan.resumable = input.spooled();
  if (plan.resumable) {
    VOKMultipart::setProgressStorePath(input.storePath());
    plan.path = input.path();
  }
  return true;
}

struct PutHandles {
  std::shared_ptr<VOKData> handle;
  std::shared_ptr<VOKFile> file;  // the same object, when sent from a file
};

// The file's MD5, shown as the first phase of the bar; nullopt when it
// cannot be read.
std::optional<std::string> md5WithProgress(const std::string& path, std::uint64_t size,
                                           ProgressMeter& meter) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  meter.setPhase("md5");
  StreamMd5 digest;
  std::vector<char> chunk(1 << 20);
  std::uint64_t done = 0;
  auto next = std::chrono::steady_clock::now();
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    digest.add({reinterpret_cast<const std::uint8_t*>(chunk.data()), n});
    done += n;
    meter.reportPhase(size > 0 ? static_cast<float>(static_cast<double>(done) / size) : 1.0F);
    if (meter.drawing() && std::chrono::steady_clock::now() >= next) {
      meter.draw();
      next = std::chrono::steady_clock::now() + meter.interval();
    }
  }
  meter.setPhase("");
  if (in.bad()) return std::nullopt;
  return digest.hex();
}

PutHandles makeHandles(const Session& session, const PutOptions& options, const ObjectPath& target,
                       const PutPlan& plan, const StdinSource& input, ProgressMeter& meter) {
  std::vector<std::pair<std::string, std::string>> meta;
  for (const auto& entry : options.meta) meta.push_back(parseMeta(entry));
  const std::string type = !options.contentType.empty() ? options.contentType
                           : plan.fromStdin             ? "application/octet-stream"
                                                        : MediaTypes().typeOf(options.file);
  PutHandles handles;
  // Standard input that fit in one part is sent from memory.
  if (plan.fromStdin && !plan.resumable) {
    handles.handle = VOKData::initWithBucket(session.bucket(target.bucket), target.key);
    handles.handle->setData(input.bytes(), type);
  } else {
    handles.file = VOKFile::initWithBucket(session.bucket(target.bucket), target.key);
    handles.file->setPath(plan.path, type);
    session.configureUpload(*handles.file);
    handles.handle = handles.file;
  }
  for (const auto& [name, value] : meta) {
    handles.handle->setMetaKey(session.metaPrefix() + name, value);
  }
  if (plan.resumable && !plan.fromStdin) {
    // A multipart ETag is no MD5: the object keeps the file's own, for put -r
    // and get -r to compare.
    if (const auto md5 = md5WithProgress(options.file, plan.size, meter)) {
      handles.handle->setMetaKey(session.metaPrefix() + kMd5Meta, *md5);
    }
  }
  return handles;
}

// Leaves the process, or returns the exit status, after an interrupt.
int interrupted(const PutPlan& plan, const PutHandles& handles, StdinSource& input) {
  if (plan.resumable) {
    // The parts are sent by blocking calls on a worker, which nothing can
    // stop; every accepted part is already on record, so leaving now loses
    // at most the part in flight.
    std::cerr << "vok: " << printable(plan.what)
              << (plan.fromStdin
                      ? ": interrupted; the object was not stored\n"
                      : ": interrupted; run the same command again to resume the upload\n");
    input.removeStore();
    leaveNow(interruptedExitCode());
  }
  handles.handle->cancel();
  std::cerr << "vok: " << printable(plan.what) << ": interrupted; the upload was cancelled\n";
  return interruptedExitCode();
}

// Starts the upload and waits for it, drawing its progress.
int sendAndWait(const Session& session, const PutPlan& plan, const PutHandles& handles,
                StdinSource& input, const std::shared_ptr<ProgressMeter>& meter) {
  auto waiter = std::make_shared<Waiter>();
  auto outcome = std::make_shared<Outcome>();
  CompletionCallback done = [waiter, outcome](bool ok, VOKErrorPtr error) {
    {
      vok::MutexLock lock(outcome->mutex);
      outcome->ok = ok;
      outcome->error = std::move(error);
    }
    waiter->notify();
  };
  ProgressCallback progress = [meter](float fraction) { meter->report(fraction); };
  if (plan.resumable) {
    // The first part is larger when the file needs more than 10,000.
    meter->setFirstStepBytes(VOKMultipart::partSizeFor(plan.size, session.partSize()));
    handles.file->resumableUploadWithCallback(done, progress);
  } else {
    handles.handle->uploadWithUploadCallback(done, progress);
  }
  if (!waiter->wait([&] { meter->draw(); }, meter->interval())) {
    meter->abandon();
    return interrupted(plan, handles, input);
  }
  vok::MutexLock lock(outcome->mutex);
  if (!outcome->ok) {
    meter->abandon();
    const VOKErrorPtr error = outcome->error;
    // Standard input's progress store goes with the process.
    const bool kept = error && keptForNextRun(*error) && !plan.fromStdin;
    const std::string hint =
        error ? session.transferHint(*error, kept ? "the parts sent" : "") : "";
    return reportFailure(plan.what, error, hint);
  }
  std::string note;
  if (plan.resumable) {
    note = plan.fromStdin ? "multipart upload" : "resumable upload";
    if (meter->resumedBytes() > 0) note += ", resumed after " + humanBytes(meter->resumedBytes());
  }
  meter->finish(plan.size, note);
  return kExitOk;
}

}  // namespace

int runPut(const GlobalOptions& global, const PutOptions& options) {
  PutPlan plan;
  plan.fromStdin = options.file == "-";
  if (!plan.fromStdin && fs::is_directory(options.file)) {
    throw UsageError(options.file + " is a folder: put -r uploads what it holds");
  }
  if (plan.fromStdin && options.resumable) {
    throw UsageError("standard input cannot be read again, so its upload cannot resume");
  }
  const ObjectPath target = parseObjectTarget(
      options.target, plan.fromStdin ? std::string() : fs::path(options.file).filename().string());
  for (const auto& entry : options.meta) parseMeta(entry);
  Session session(global);
  plan.what =
      "put " + (plan.fromStdin ? std::string("stdin") : options.file) + " -> " + target.text();
  StdinSource input;
  if (!planSource(options, session.partSize(), input, plan)) return kExitFailure;
  auto meter = std::make_shared<ProgressMeter>(plan.what, plan.size);
  const PutHandles handles = makeHandles(session, options, target, plan, input, *meter);
  return sendAndWait(session, plan, handles, input, meter);
}

}  // namespace vok::tools
