// vok put -r DIR BUCKET/PREFIX, get -r BUCKET/PREFIX DIR and sync SRC DST:
// every file of a folder as an object under the prefix, every object under
// the prefix as a file of the folder, or (sync) every object under one
// prefix copied under another, a few at once. Each side is listed once; an
// item the destination already holds (TreeComparison) is skipped, and sync
// --delete removes what the source lacks (objects in batches where the
// store has DeleteObjects). A file written takes its object's LastModified.
// One line per failure and one summary line at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>

#include "Commands.h"
#include "ErrorText.h"
#include "Interrupts.h"
#include "MediaTypes.h"
#include "ObjectPath.h"
#include "ProgressMeter.h"
#include "Session.h"
#include "TargetFolder.h"
#include "TerminalText.h"
#include "Transfers.h"
#include "TreeListing.h"
#include "vok/VOKBucketAdmin.h"
#include "vok/VOKConstants.h"
#include "vok/VOKData.h"
#include "vok/VOKThreadSafety.h"

namespace vok::tools {

namespace {

namespace fs = std::filesystem;

struct Tally {
  std::atomic<std::size_t> sent{0};
  std::atomic<std::size_t> unchanged{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> deleted{0};
  std::atomic<std::uint64_t> bytes{0};
  vok::Mutex output;  // held while a line is written, or the progress line drawn
};

// The tree's progress on a terminal: one line of files done and all,
// bytes, rate, time left and the file last started, redrawn in place.
class TreeMeter {
 public:
  TreeMeter(std::string label, std::size_t files, std::uint64_t bytes, std::size_t done)
      : label_(std::move(label)),
        files_(files),
        bytes_(bytes),
        done_(done),
        drawing_(isatty(STDERR_FILENO) == 1 && !quiet()),
        start_(std::chrono::steady_clock::now()) {}

  std::chrono::milliseconds interval() const {
    return drawing_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds::zero();
  }
  // Any thread.
  void started(const std::string& relative) VOK_EXCLUDES(mutex_) {
    vok::MutexLock lock(mutex_);
    current_ = relative;
  }
  void finished(std::uint64_t bytes) {
    ++done_;
    moved_ += bytes;
  }
  // With the output lock held: the line drawn anew, or cleared for a line.
  void draw() VOK_EXCLUDES(mutex_);
  void clear() {
    if (onScreen_) std::cerr << "\r\x1b[K";
    onScreen_ = false;
  }

 private:
  std::string label_;
  std::size_t files_;
  std::uint64_t bytes_;
  std::atomic<std::size_t> done_;
  std::atomic<std::uint64_t> moved_{0};
  bool drawing_;
  bool onScreen_ = false;
  std::chrono::steady_clock::time_point start_;
  vok::Mutex mutex_;
  std::string current_ VOK_GUARDED_BY(mutex_);
};

void TreeMeter::draw() {
  if (!drawing_) return;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const auto moved = static_cast<double>(moved_.load());
  const double rate = seconds > 0 ? moved / seconds : 0;
  const double left = rate > 0 ? (static_cast<double>(bytes_) - moved) / rate : -1;
  std::string current;
  {
    vok::MutexLock lock(mutex_);
    current = current_;
  }
  std::string line = label_ + "  " + std::to_string(done_.load()) + "/" + std::to_string(files_) +
                     " files  " + humanBytes(moved) + " / " +
                     humanBytes(static_cast<double>(bytes_)) + "  " + humanBytes(rate) +
                     "/s  ETA " + clockText(left) + "  " + printable(current);
  const std::size_t width = terminalWidth();
  if (line.size() >= width) line = line.substr(0, width > 1 ? width - 1 : 0);
  std::cerr << "\r" << line << "\x1b[K" << std::flush;
  onScreen_ = true;
}

// One tree transfer: its sides, what goes, and how it is told.
struct TreeRun {
  TreeRun(const Session& session_, TreeSide source_, TreeSide destination_, std::string what_)
      : session(session_),
        source(std::move(source_)),
        destination(std::move(destination_)),
        what(std::move(what_)) {}

  const Session& session;
  TreeSide source;
  TreeSide destination;
  std::string what;           // "put -r DIR -> BUCKET/PREFIX/"
  std::string done = "sent";  // "written" for files
  std::string noun = "file";  // "object" for a source of objects
  bool deleting = false;      // sync --delete
  bool verify = true;         // downloads checked against the objects' MD5
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> meta;  // full header names
  MediaTypes types;
  std::unique_ptr<TargetFolder> folder;  // a local destination, opened when needed
  bool json = false;                     // one JSON object per file on standard output
  std::unique_ptr<TreeMeter> meter;      // while transfers run
  Tally tally;

  std::string text(std::size_t total) const {
    std::string line = std::to_string(total) + " " + noun + (total == 1 ? "" : "s") + ": " +
                       std::to_string(tally.sent.load()) + " " + done + " (" +
                       humanBytes(static_cast<double>(tally.bytes.load())) + "), " +
                       std::to_string(tally.unchanged.load()) + " unchanged, ";
    if (deleting) line += std::to_string(tally.deleted.load()) + " deleted, ";
    return line + std::to_string(tally.failed.load()) + " failed";
  }
  std::string localPath(const TreeSide& side, const std::string& relative) const {
    return (fs::path(side.folder) / relative).string();
  }
  std::string objectName(const TreeSide& side, const std::string& relative) const {
    return side.remote.bucket + "/" + side.remote.key + relative;
  }
  std::string shown(const TreeSide& side, const std::string& relative) const {
    return side.local ? localPath(side, relative) : objectName(side, relative);
  }
  // "put FILE -> BUCKET/KEY", "get BUCKET/KEY -> FILE", "cp BUCKET/KEY -> BUCKET/KEY".
  std::string line(const std::string& relative) const {
    const char* verb = source.local ? "put " : destination.local ? "get " : "cp ";
    return verb + shown(source, relative) + " -> " + shown(destination, relative);
  }
};

// With --json, one line for the item at `relative`.
void jsonLine(const TreeRun& run, const std::string& relative, std::uint64_t size,
              const std::string& status, const std::string& error = {}) {
  if (!run.json) return;
  nlohmann::json item{{"path", relative},
                      {"source", run.shown(run.source, relative)},
                      {"destination", run.shown(run.destination, relative)},
                      {"size", size},
                      {"status", status}};
  if (!error.empty()) item["error"] = error;
  std::cout << item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n"
            << std::flush;
}

// One failure line, while no other is written.
void failLine(TreeRun& run, const std::string& line, const VOKErrorPtr& error,
              const std::string& why, const std::string& relative = {}) {
  ++run.tally.failed;
  vok::MutexLock lock(run.tally.output);
  if (run.meter) run.meter->clear();
  if (error) {
    reportFailure(line, error, run.session.hintFor(*error));
  } else {
    std::cerr << "vok: " << printable(line) << ": " << printable(why) << "\n";
  }
  if (!relative.empty()) jsonLine(run, relative, 0, "failed", error ? describeError(*error) : why);
}

VOKErrorPtr putOne(TreeRun& run, const std::string& relative, std::uint64_t size) {
  const std::string path = run.localPath(run.source, relative);
  UploadRequest request{path,
                        run.destination.remote.bucket,
                        run.destination.remote.key + relative,
                        run.contentType.empty() ? run.types.typeOf(path) : run.contentType,
                        run.meta,
                        size >= kResumableFrom};
  if (request.resumable) {
    // A multipart ETag is no MD5: the object keeps the file's own.
    const auto md5 = fileMd5Hex(path);
    if (!md5) {
      return std::make_shared<VOKError>(VOK_CLIENT_ERROR_DOMAIN, 0,
                                        VOKStringMap{{ERROR_MESSAGE, "cannot be read"}});
    }
    request.meta.emplace_back(run.session.metaPrefix() + kMd5Meta, *md5);
  }
  return uploadAndWait(run.session, request);
}

// A file written from an object takes the object's LastModified as its
// modification time, as S3 tools have it: a file not touched since is then
// no newer than the object, whichever way the next sync goes. False and
// `why` when the time cannot be set.
bool stampModified(const TargetFolder::Place& place, std::int64_t modified, std::string& why) {
  if (modified <= 0) return true;
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modified), 0}};
  if (::utimensat(place.folder.get(), place.name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  why = std::string("written, but its modification time was not set: ") + std::strerror(errno);
  return false;
}

void sendOne(TreeRun& run, const std::string& relative, const TreeItem& item) {
  if (run.source.local) {
    if (const VOKErrorPtr error = putOne(run, relative, item.size)) {
      return failLine(run, run.line(relative), error, {}, relative);
    }
  } else if (run.destination.local) {
    std::string why;
    // Held until the download is done: its target leads into this folder.
    const auto place = run.folder->place(relative, why);
    const std::string line = "get " + run.objectName(run.source, relative) + " -> " +
                             (place ? place->shown : run.destination.folder);
    if (!place) return failLine(run, line, nullptr, why, relative);
    const DownloadRequest request{run.source.remote.bucket, run.source.remote.key + relative,
                                  place->target, item.size, run.verify};
    if (const VOKErrorPtr error = downloadAndWait(run.session, request)) {
      return failLine(run, line, told(error, place->target, place->shown), {}, relative);
    }
    if (!stampModified(*place, item.modified, why))
      return failLine(run, line, nullptr, why, relative);
  } else {
    VOKErrorPtr error;
    VOKData::initWithBucket(run.session.bucket(run.destination.remote.bucket),
                            run.destination.remote.key + relative)
        ->copyFromBucket(run.source.remote.bucket, run.source.remote.key + relative, error);
    if (error) return failLine(run, run.line(relative), error, {}, relative);
  }
  ++run.tally.sent;
  run.tally.bytes += item.size;
  vok::MutexLock lock(run.tally.output);
  jsonLine(run, relative, item.size, "sent");
}

void interruptedLine(TreeRun& run, std::size_t total) {
  vok::MutexLock lock(run.tally.output);
  if (run.meter) run.meter->clear();
  std::cerr << "vok: " << printable(run.what) << ": interrupted after " << run.text(total)
            << "; run the same command again for the rest\n";
}

// A deletion told: in the tally and, with --json, on a line of its own.
void deletedLine(TreeRun& run, const std::string& relative) {
  ++run.tally.deleted;
  vok::MutexLock lock(run.tally.output);
  jsonLine(run, relative, 0, "deleted");
}

void deleteOne(TreeRun& run, const std::string& relative) {
  const std::string line = "rm " + run.shown(run.destination, relative);
  if (run.destination.local) {
    std::error_code error;
    fs::remove(run.localPath(run.destination, relative), error);
    if (error) return failLine(run, line, nullptr, error.message(), relative);
  } else {
    VOKErrorPtr error;
    VOKData::initWithBucket(run.session.bucket(run.destination.remote.bucket),
                            run.destination.remote.key + relative)
        ->deleteObject(error);
    if (error) return failLine(run, line, error, {}, relative);
  }
  deletedLine(run, relative);
}

// A store that answers DeleteObjects with 501 has no such call either.
bool lacksBatchDelete(const VOKError& error) {
  return (error.domain() == VOK_CLIENT_ERROR_DOMAIN &&
          error.code() == VOK_CLIENT_ERROR_UNSUPPORTED) ||
         (error.domain() == VOK_SERVICE_ERROR_DOMAIN && error.code() == 501);
}

// The destination's objects at `relatives` deleted with one DeleteObjects
// request, each told as deleteOne tells it (a key of a request that got no
// answer has failed); false, with nothing done, when the store has no such
// call.
bool deleteBatch(TreeRun& run, const std::vector<std::string>& relatives) {
  const std::string& prefix = run.destination.remote.key;
  std::vector<std::string> keys;
  for (const std::string& relative : relatives) keys.push_back(prefix + relative);
  VOKErrorPtr error;
  const VOKDeleteResult result =
      VOKBucketAdmin::initWithBucket(run.session.bucket(run.destination.remote.bucket))
          ->deleteObjects(keys, true, error);
  if (error && lacksBatchDelete(*error) && result.deleted.empty() && result.failed.empty()) {
    return false;
  }
  const std::set<std::string> asked(keys.begin(), keys.end());
  std::set<std::string> answered;
  for (const std::string& key : result.deleted) {
    answered.insert(key);
    deletedLine(run, key.substr(prefix.size()));
  }
  for (const VOKDeleteFailure& failure : result.failed) {
    // A store's answer may name any key: only those asked for are told.
    if (asked.count(failure.key) == 0) continue;
    answered.insert(failure.key);
    const std::string relative = failure.key.substr(prefix.size());
    failLine(run, "rm " + run.shown(run.destination, relative), nullptr,
             failure.code + (failure.message.empty() ? "" : " (" + failure.message + ")"),
             relative);
  }
  if (error && !(error->domain() == VOK_CLIENT_ERROR_DOMAIN &&
                 error->code() == VOK_CLIENT_ERROR_PARTLY_DONE)) {
    for (const std::string& relative : relatives) {
      if (answered.count(prefix + relative) == 0) {
        failLine(run, "rm " + run.shown(run.destination, relative), error, {}, relative);
      }
    }
  }
  return true;
}

// What the source lacks, deleted `jobs` at once: objects in batches where
// the store has DeleteObjects (the S3 profile), else one by one.
void deleteExtra(TreeRun& run, const std::vector<std::string>& remove, int jobs, std::size_t total,
                 const std::function<void()>& tick) {
  const auto interrupted = [&] { interruptedLine(run, total); };
  if (run.destination.local || !run.session.s3()) {
    runPool(
        remove.size(), jobs, [&](std::size_t i) { deleteOne(run, remove[i]); }, interrupted, tick,
        run.meter->interval());
    return;
  }
  std::vector<std::vector<std::string>> batches;
  for (std::size_t i = 0; i < remove.size(); i += VOKBucketAdmin::kDeleteBatch) {
    const std::size_t end = std::min(remove.size(), i + VOKBucketAdmin::kDeleteBatch);
    batches.emplace_back(remove.begin() + static_cast<std::ptrdiff_t>(i),
                         remove.begin() + static_cast<std::ptrdiff_t>(end));
  }
  std::atomic<bool> oneByOne{false};
  runPool(
      batches.size(), jobs,
      [&](std::size_t i) {
        if (!oneByOne && deleteBatch(run, batches[i])) return;
        oneByOne = true;
        for (const std::string& relative : batches[i]) deleteOne(run, relative);
      },
      interrupted, tick, run.meter->interval());
}

// Both sides listed; nullopt after the failure line.
std::optional<std::pair<TreeItems, TreeItems>> listBoth(TreeRun& run, const TreeOptions& options) {
  const TreeFilters filters(options.filters);
  std::pair<TreeItems, TreeItems> both;
  for (const bool source : {true, false}) {
    const TreeSide& side = source ? run.source : run.destination;
    TreeItems& items = source ? both.first : both.second;
    if (side.local) {
      std::error_code walkError;
      // The files of a folder sent are those links lead to; where files are
      // written, a link is no file of ours.
      items = localItems(side.folder, filters, source, walkError);
      if (walkError) {
        std::cerr << "vok: " << printable(run.what) << ": " << walkError.message() << "\n";
        return std::nullopt;
      }
    } else if (auto listed = remoteItems(run.session, side, filters, run.what)) {
      items = std::move(*listed);
    } else {
      return std::nullopt;
    }
  }
  return both;
}

// What goes: the source's items the destination lacks or holds otherwise,
// compared `jobs` at once (a file's MD5 is read for a plain ETag, and
// --checksum asks the store).
std::vector<std::string> toSend(TreeRun& run, const TreeItems& from, const TreeItems& to,
                                const TreeOptions& options, int jobs) {
  const TreeComparison compare{run.session, run.source, run.destination, options.checksum};
  std::vector<const std::pair<const std::string, TreeItem>*> items;
  for (const auto& entry : from) items.push_back(&entry);
  std::vector<char> same(items.size(), 0);
  runPool(
      items.size(), jobs,
      [&](std::size_t i) {
        const auto there = to.find(items[i]->first);
        same[i] = there != to.end() &&
                  compare.unchanged(items[i]->first, items[i]->second, there->second);
      },
      [&] { interruptedLine(run, from.size()); });
  std::vector<std::string> send;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (same[i] == 0) {
      send.push_back(items[i]->first);
      continue;
    }
    ++run.tally.unchanged;
    vok::MutexLock lock(run.tally.output);
    jsonLine(run, items[i]->first, items[i]->second.size, "unchanged");
  }
  return send;
}

// Lists, compares, sends (and deletes) with `jobs` at once; the exit status.
int runTree(TreeRun& run, const TreeOptions& options, int jobs) {
  run.json = options.json;
  const auto both = listBoth(run, options);
  if (!both) return kExitFailure;
  const TreeItems& from = both->first;
  const TreeItems& to = both->second;
  const std::vector<std::string> send = toSend(run, from, to, options, jobs);
  std::vector<std::string> remove;
  if (run.deleting) {
    for (const auto& [relative, item] : to) {
      if (from.count(relative) == 0) remove.push_back(relative);
    }
  }
  if (options.dryrun) {
    for (const std::string& relative : send) std::cout << "(dryrun) " << run.line(relative) << "\n";
    for (const std::string& relative : remove) {
      std::cout << "(dryrun) rm " << run.shown(run.destination, relative) << "\n";
    }
    if (!quiet()) {
      std::cerr << printable(run.what) << ": " << send.size() << " to send, " << remove.size()
                << " to delete, " << run.tally.unchanged.load() << " unchanged (dry run)\n";
    }
    return kExitOk;
  }
  if (run.destination.local && !send.empty()) {
    std::string why;
    run.folder = TargetFolder::open(run.destination.folder, why);
    if (!run.folder) {
      std::cerr << "vok: " << printable(run.what) << ": " << printable(why) << "\n";
      return kExitFailure;
    }
  }
  std::uint64_t bytes = 0;
  for (const std::string& relative : send) bytes += from.at(relative).size;
  run.meter = std::make_unique<TreeMeter>(run.what, from.size(), bytes, run.tally.unchanged);
  const auto tick = [&] {
    vok::MutexLock lock(run.tally.output);
    run.meter->draw();
  };
  runPool(
      send.size(), jobs,
      [&](std::size_t i) {
        const TreeItem& item = from.at(send[i]);
        run.meter->started(send[i]);
        sendOne(run, send[i], item);
        run.meter->finished(item.size);
      },
      [&] { interruptedLine(run, from.size()); }, tick, run.meter->interval());
  deleteExtra(run, remove, jobs, from.size(), tick);
  {
    vok::MutexLock lock(run.tally.output);
    run.meter->clear();
  }
  const bool allWent = run.tally.failed == 0;
  if (!allWent || !quiet()) {
    std::cerr << (allWent ? "" : "vok: ") << printable(run.what) << ": " << run.text(from.size())
              << "\n";
  }
  return allWent ? kExitOk : kExitFailure;
}

void checkJobs(int jobs) {
  if (jobs < 1 || jobs > 16) throw UsageError("--jobs wants 1 to 16");
}

std::vector<std::pair<std::string, std::string>> metaHeaders(
    const Session& session, const std::vector<std::pair<std::string, std::string>>& meta) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : meta) headers.emplace_back(session.metaPrefix() + name, value);
  return headers;
}

// A folder when it is one or reads as a path ("/", "./", "../", "."), else
// BUCKET/PREFIX (also "s3://BUCKET/PREFIX").
TreeSide sideOf(const std::string& text) {
  TreeSide side;
  const bool pathLike = text == "." || text == ".." || text.rfind('/', 0) == 0 ||
                        text.rfind("./", 0) == 0 || text.rfind("../", 0) == 0;
  side.local = text.rfind("s3://", 0) != 0 && (pathLike || fs::is_directory(text));
  if (side.local) {
    side.folder = text;
  } else {
    side.remote = parseObjectPrefix(text);
    side.remote.key = folderPrefix(side.remote.key);
  }
  return side;
}

}  // namespace

int runPutTree(const GlobalOptions& global, const PutOptions& options) {
  if (!fs::is_directory(options.file)) {
    throw UsageError("put -r wants a folder, and " + options.file + " is none");
  }
  checkJobs(options.jobs);
  const ObjectPath target = parseObjectPrefix(options.target);
  std::vector<std::pair<std::string, std::string>> meta;
  for (const auto& entry : options.meta) meta.push_back(parseMeta(entry));
  Session session(global);
  const TreeSide destination{false, {}, {target.bucket, folderPrefix(target.key)}};
  TreeRun run(session, {true, options.file, {}}, destination,
              "put -r " + options.file + " -> " + destination.text());
  run.contentType = options.contentType;
  run.meta = metaHeaders(session, meta);
  return runTree(run, options.tree, options.jobs);
}

int runGetTree(const GlobalOptions& global, const GetOptions& options) {
  const ObjectPath source = parseObjectPrefix(options.source);
  checkJobs(options.jobs);
  if (!options.range.empty()) throw UsageError("get -r takes no --range");
  if (options.file == "-") throw UsageError("get -r writes into a folder, not to standard output");
  std::error_code statError;
  if (fs::exists(options.file, statError) && !fs::is_directory(options.file, statError)) {
    throw UsageError("get -r wants a folder, and " + options.file + " is a file");
  }
  Session session(global);
  const TreeSide from{false, {}, {source.bucket, folderPrefix(source.key)}};
  TreeRun run(session, from, {true, options.file, {}},
              "get -r " + from.text() + " -> " + options.file);
  run.done = "written";
  run.noun = "object";
  run.verify = !options.noVerify;
  return runTree(run, options.tree, options.jobs);
}

int runSync(const GlobalOptions& global, const SyncOptions& options) {
  checkJobs(options.jobs);
  TreeSide source = sideOf(options.source);
  TreeSide destination = sideOf(options.destination);
  if (source.local && destination.local) {
    throw UsageError("sync wants BUCKET/PREFIX on one side at least (s3://BUCKET/PREFIX)");
  }
  if (source.local && !fs::is_directory(source.folder)) {
    throw UsageError("sync: there is no folder " + source.folder);
  }
  std::error_code statError;
  if (destination.local && fs::exists(destination.folder, statError) &&
      !fs::is_directory(destination.folder, statError)) {
    throw UsageError("sync wants a folder, and " + destination.folder + " is a file");
  }
  std::vector<std::pair<std::string, std::string>> meta;
  for (const auto& entry : options.meta) meta.push_back(parseMeta(entry));
  Session session(global);
  TreeRun run(session, source, destination, "sync " + source.text() + " -> " + destination.text());
  if (!source.local) run.noun = "object";
  if (destination.local) run.done = "written";
  if (!source.local && !destination.local) run.done = "copied";
  run.deleting = options.deleteExtra;
  run.verify = !options.noVerify;
  run.contentType = options.contentType;
  run.meta = metaHeaders(session, meta);
  return runTree(run, options.tree, options.jobs);
}

}  // namespace vok::tools
