// vok put -r DIR BUCKET/PREFIX and get -r BUCKET/PREFIX DIR: every file of
// a folder as an object under the prefix, or every object under the prefix
// as a file of the folder, a few at once, skipping those the other side
// already holds with the same size and MD5; one line per failure and one
// summary line at the end.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>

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
#include "vok/VOKListing.h"
#include "vok/VOKMeta.h"
#include "vok/VOKThreadSafety.h"

namespace vok::tools {

namespace {

namespace fs = std::filesystem;

struct Tally {
  std::atomic<std::size_t> sent{0};
  std::atomic<std::size_t> unchanged{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::uint64_t> bytes{0};
  vok::Mutex output;

  std::string text(std::size_t total, const std::string& done = "sent",
                   const std::string& noun = "file") const {
    return std::to_string(total) + " " + noun + (total == 1 ? "" : "s") + ": " +
           std::to_string(sent.load()) + " " + done + " (" +
           humanBytes(static_cast<double>(bytes.load())) + "), " +
           std::to_string(unchanged.load()) + " unchanged, " + std::to_string(failed.load()) +
           " failed";
  }
};

// "PREFIX" + "/" unless it is empty or ends in "/" already.
std::string folderPrefix(const std::string& prefix) {
  if (prefix.empty() || prefix.back() == '/') return prefix;
  return prefix + "/";
}

// Regular files (or links to them) under `folder`, in name order; a link to
// a folder is not followed, so no loop can make the walk endless.
std::vector<fs::path> filesUnder(const std::string& folder, std::error_code& walkError) {
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(folder, walkError), end; !walkError && it != end;
       it.increment(walkError)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// What every file of one put -r shares.
struct PutTree {
  const PutOptions& options;
  const Session& session;
  ObjectPath target;
  std::string prefix;
  std::vector<std::pair<std::string, std::string>> meta;
  MediaTypes types;
  Tally tally;
};

// One failure line, while no other is written.
void failLine(Tally& tally, const Session& session, const std::string& line,
              const VOKErrorPtr& error, const std::string& why) {
  ++tally.failed;
  vok::MutexLock lock(tally.output);
  if (error) {
    reportFailure(line, error, session.hintFor(*error));
  } else {
    std::cerr << "vok: " << printable(line) << ": " << printable(why) << "\n";
  }
}

void putOne(PutTree& run, const fs::path& path) {
  const std::string key = run.prefix + fs::relative(path, run.options.file).generic_string();
  const std::string line = "put " + path.string() + " -> " + run.target.bucket + "/" + key;
  std::error_code sizeError;
  const std::uint64_t size = fs::file_size(path, sizeError);
  const auto md5 = fileMd5Hex(path.string());
  if (sizeError || !md5) {
    failLine(run.tally, run.session, line, nullptr,
             sizeError ? sizeError.message() : std::string("cannot be read"));
    return;
  }
  VOKErrorPtr headError;
  const auto headers =
      VOKMeta::initWithBucket(run.session.bucket(run.target.bucket), key)->getMeta(headError);
  if (headers && contentLength(*headers) == size &&
      objectMd5Hex(*headers, run.session.metaPrefix()) == *md5) {
    ++run.tally.unchanged;
    return;
  }
  const std::string& type = run.options.contentType;
  UploadRequest request{path.string(),
                        run.target.bucket,
                        key,
                        type.empty() ? run.types.typeOf(path.string()) : type,
                        {},
                        size >= kResumableFrom};
  for (const auto& [name, value] : run.meta) {
    request.meta.emplace_back(run.session.metaPrefix() + name, value);
  }
  if (request.resumable) request.meta.emplace_back(run.session.metaPrefix() + kMd5Meta, *md5);
  if (const VOKErrorPtr error = uploadAndWait(run.session, request)) {
    failLine(run.tally, run.session, line, error, {});
    return;
  }
  ++run.tally.sent;
  run.tally.bytes += size;
}

}  // namespace

int runPutTree(const GlobalOptions& global, const PutOptions& options) {
  if (!fs::is_directory(options.file)) {
    throw UsageError("put -r wants a folder, and " + options.file + " is none");
  }
  if (options.jobs < 1 || options.jobs > 16) throw UsageError("--jobs wants 1 to 16");
  const ObjectPath target = parseObjectPrefix(options.target);
  std::vector<std::pair<std::string, std::string>> meta;
  for (const auto& entry : options.meta) meta.push_back(parseMeta(entry));
  std::error_code walkError;
  const std::vector<fs::path> files = filesUnder(options.file, walkError);
  if (walkError) {
    std::cerr << "vok: put -r " << printable(options.file) << ": " << walkError.message() << "\n";
    return kExitFailure;
  }
  Session session(global);
  PutTree run{options, session, target, folderPrefix(target.key), meta, MediaTypes(), {}};
  const std::string what = "put -r " + options.file + " -> " + target.bucket + "/" + run.prefix;
  runPool(
      files.size(), options.jobs, [&](std::size_t i) { putOne(run, files[i]); },
      [&] {
        vok::MutexLock lock(run.tally.output);
        std::cerr << "vok: " << printable(what) << ": interrupted after "
                  << run.tally.text(files.size()) << "; run the same command again for the rest\n";
      });
  const bool allWent = run.tally.failed == 0;
  std::cerr << (allWent ? "" : "vok: ") << printable(what) << ": " << run.tally.text(files.size())
            << "\n";
  return allWent ? kExitOk : kExitFailure;
}

namespace {

// `error` with the path a writer was handed, `from`, told as `to`.
VOKErrorPtr told(const VOKErrorPtr& error, const std::string& from, const std::string& to) {
  if (!error || from == to) return error;
  VOKStringMap details = error->details();
  for (auto& [name, value] : details) {
    for (auto at = value.find(from); at != std::string::npos;
         at = value.find(from, at + to.size())) {
      value.replace(at, from.size(), to);
    }
  }
  return std::make_shared<VOKError>(error->domain(), error->code(), std::move(details));
}

// What every object of one get -r shares.
struct GetTree {
  const GetOptions& options;
  const Session& session;
  ObjectPath source;
  std::string prefix;
  std::unique_ptr<TargetFolder> folder;
  Tally tally;
};

// Whether the regular file where `place` points has the object's size and
// MD5. Only a regular file of that name can be unchanged; a link is
// replaced, never followed.
bool holdsObject(const GetTree& run, const TargetFolder::Place& place, const VOKListEntry& entry) {
  const auto size = static_cast<std::uint64_t>(entry.size);
  struct stat existing {};
  if (::fstatat(place.folder.get(), place.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(existing.st_mode) || static_cast<std::uint64_t>(existing.st_size) != size) {
    return false;
  }
  VOKStringMap listed{{"ETag", entry.etag}};
  auto objectMd5 = objectMd5Hex(listed, run.session.metaPrefix());
  if (!objectMd5) {
    // Sent in parts: the MD5 is in the metadata, if anywhere.
    VOKErrorPtr headError;
    const auto headers = VOKMeta::initWithBucket(run.session.bucket(run.source.bucket), entry.key)
                             ->getMeta(headError);
    if (headers) objectMd5 = objectMd5Hex(*headers, run.session.metaPrefix());
  }
  return objectMd5 && fileMd5Hex(place.target) == objectMd5;
}

void getOne(GetTree& run, const VOKListEntry& entry) {
  std::string why;
  // Held until the download is done: its target leads into this folder.
  const auto place = run.folder->place(entry.key.substr(run.prefix.size()), why);
  const std::string line = "get " + run.source.bucket + "/" + entry.key + " -> " +
                           (place ? place->shown : run.options.file);
  if (!place) {
    failLine(run.tally, run.session, line, nullptr, why);
    return;
  }
  if (holdsObject(run, *place, entry)) {
    ++run.tally.unchanged;
    return;
  }
  if (const VOKErrorPtr error =
          downloadAndWait(run.session, run.source.bucket, entry.key, place->target)) {
    failLine(run.tally, run.session, line, told(error, place->target, place->shown), {});
    return;
  }
  ++run.tally.sent;
  run.tally.bytes += static_cast<std::uint64_t>(entry.size);
}

// The objects under the prefix, without the keys that stand for folders;
// nullopt after the failure line.
std::optional<std::vector<VOKListEntry>> objectsUnder(const GetTree& run, const std::string& what) {
  auto listing = VOKListing::initWithBucket(run.session.bucket(run.source.bucket));
  VOKListOptions ask;
  ask.prefix = run.prefix;
  std::optional<VOKListPage> page;
  VOKErrorPtr listError;
  runInterruptibly([&] { page = listing->listAllObjects(ask, listError); });
  if (!page || listError) {
    reportFailure(what, listError, listError ? run.session.hintFor(*listError) : "");
    return std::nullopt;
  }
  // Keys that end in "/" stand for folders, with nothing to write. A key
  // outside the prefix has no place in the folder: a store that lists one
  // is not trusted with it.
  std::vector<VOKListEntry> objects;
  for (const auto& entry : page->entries) {
    if (entry.key.compare(0, run.prefix.size(), run.prefix) != 0) {
      std::cerr << "vok: " << printable(what) << ": warning: the listing holds "
                << printable(entry.key) << ", which is not under the prefix; skipped\n";
      continue;
    }
    if (entry.key.empty() || entry.key.back() != '/') objects.push_back(entry);
  }
  return objects;
}

}  // namespace

int runGetTree(const GlobalOptions& global, const GetOptions& options) {
  const ObjectPath source = parseObjectPrefix(options.source);
  if (options.jobs < 1 || options.jobs > 16) throw UsageError("--jobs wants 1 to 16");
  if (!options.range.empty()) throw UsageError("get -r takes no --range");
  if (options.file == "-") throw UsageError("get -r writes into a folder, not to standard output");
  std::error_code statError;
  if (fs::exists(options.file, statError) && !fs::is_directory(options.file, statError)) {
    throw UsageError("get -r wants a folder, and " + options.file + " is a file");
  }
  Session session(global);
  GetTree run{options, session, source, folderPrefix(source.key), nullptr, {}};
  const std::string what = "get -r " + source.bucket + "/" + run.prefix + " -> " + options.file;
  const auto objects = objectsUnder(run, what);
  if (!objects) return kExitFailure;
  if (!objects->empty()) {
    std::string why;
    run.folder = TargetFolder::open(options.file, why);
    if (!run.folder) {
      std::cerr << "vok: " << printable(what) << ": " << printable(why) << "\n";
      return kExitFailure;
    }
  }
  runPool(
      objects->size(), options.jobs, [&](std::size_t i) { getOne(run, (*objects)[i]); },
      [&] {
        vok::MutexLock lock(run.tally.output);
        std::cerr << "vok: " << printable(what) << ": interrupted after "
                  << run.tally.text(objects->size(), "written")
                  << "; run the same command again for the rest\n";
      });
  const bool allWent = run.tally.failed == 0;
  std::cerr << (allWent ? "" : "vok: ") << printable(what) << ": "
            << run.tally.text(objects->size(), "written", "object") << "\n";
  return allWent ? kExitOk : kExitFailure;
}

}  // namespace vok::tools
