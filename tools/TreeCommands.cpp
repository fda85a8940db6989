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

}  // namespace

int runPutTree(const GlobalOptions& global, const PutOptions& options) {
  if (!fs::is_directory(options.file)) {
    throw UsageError("put -r wants a folder, and " + options.file + " is none");
  }
  if (options.jobs < 1 || options.jobs > 16) throw UsageError("--jobs wants 1 to 16");
  const ObjectPath target = parseObjectPrefix(options.target);
  std::vector<std::pair<std::string, std::string>> meta;
  for (const auto& entry : options.meta) meta.push_back(parseMeta(entry));

  // Regular files (or links to them); a link to a folder is not followed,
  // so no loop can make the walk endless.
  std::vector<fs::path> files;
  std::error_code walkError;
  for (fs::recursive_directory_iterator it(options.file, walkError), end; !walkError && it != end;
       it.increment(walkError)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored)) files.push_back(it->path());
  }
  if (walkError) {
    std::cerr << "vok: put -r " << printable(options.file) << ": " << walkError.message() << "\n";
    return kExitFailure;
  }
  std::sort(files.begin(), files.end());

  Session session(global);
  const MediaTypes types;
  const std::string prefix = folderPrefix(target.key);
  const std::string what = "put -r " + options.file + " -> " + target.bucket + "/" + prefix;
  Tally tally;
  runPool(
      files.size(), options.jobs,
      [&](std::size_t i) {
        const fs::path& path = files[i];
        const std::string key = prefix + fs::relative(path, options.file).generic_string();
        const std::string line = "put " + path.string() + " -> " + target.bucket + "/" + key;
        const auto fail = [&](const VOKErrorPtr& error, const std::string& why) {
          ++tally.failed;
          vok::MutexLock lock(tally.output);
          if (error) {
            reportFailure(line, error, session.hintFor(*error));
          } else {
            std::cerr << "vok: " << printable(line) << ": " << printable(why) << "\n";
          }
        };
        std::error_code sizeError;
        const std::uint64_t size = fs::file_size(path, sizeError);
        const auto md5 = fileMd5Hex(path.string());
        if (sizeError || !md5) {
          fail(nullptr, sizeError ? sizeError.message() : std::string("cannot be read"));
          return;
        }
        VOKErrorPtr headError;
        const auto headers =
            VOKMeta::initWithBucket(session.bucket(target.bucket), key)->getMeta(headError);
        if (headers && contentLength(*headers) == size &&
            objectMd5Hex(*headers, session.metaPrefix()) == *md5) {
          ++tally.unchanged;
          return;
        }
        UploadRequest request{
            path.string(),
            target.bucket,
            key,
            options.contentType.empty() ? types.typeOf(path.string()) : options.contentType,
            {},
            size >= kResumableFrom};
        for (const auto& [name, value] : meta)
          request.meta.emplace_back(session.metaPrefix() + name, value);
        if (request.resumable) request.meta.emplace_back(session.metaPrefix() + kMd5Meta, *md5);
        if (const VOKErrorPtr error = uploadAndWait(session, request)) {
          fail(error, {});
          return;
        }
        ++tally.sent;
        tally.bytes += size;
      },
      [&] {
        vok::MutexLock lock(tally.output);
        std::cerr << "vok: " << printable(what) << ": interrupted after "
                  << tally.text(files.size()) << "; run the same command again for the rest\n";
      });
  const bool allWent = tally.failed == 0;
  std::cerr << (allWent ? "" : "vok: ") << printable(what) << ": " << tally.text(files.size())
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
  const std::string prefix = folderPrefix(source.key);
  const std::string what = "get -r " + source.bucket + "/" + prefix + " -> " + options.file;
  auto listing = VOKListing::initWithBucket(session.bucket(source.bucket));
  VOKListOptions ask;
  ask.prefix = prefix;
  std::optional<VOKListPage> page;
  VOKErrorPtr listError;
  runInterruptibly([&] { page = listing->listAllObjects(ask, listError); });
  if (!page || listError) {
    return reportFailure(what, listError, listError ? session.hintFor(*listError) : "");
  }
  // Keys that end in "/" stand for folders, with nothing to write. A key
  // outside the prefix has no place in the folder: a store that lists one
  // is not trusted with it.
  std::vector<VOKListEntry> objects;
  for (const auto& entry : page->entries) {
    if (entry.key.compare(0, prefix.size(), prefix) != 0) {
      std::cerr << "vok: " << printable(what) << ": warning: the listing holds "
                << printable(entry.key) << ", which is not under the prefix; skipped\n";
      continue;
    }
    if (entry.key.empty() || entry.key.back() != '/') objects.push_back(entry);
  }
  std::unique_ptr<TargetFolder> folder;
  if (!objects.empty()) {
    std::string why;
    folder = TargetFolder::open(options.file, why);
    if (!folder) {
      std::cerr << "vok: " << printable(what) << ": " << printable(why) << "\n";
      return kExitFailure;
    }
  }

  Tally tally;
  runPool(
      objects.size(), options.jobs,
      [&](std::size_t i) {
        const VOKListEntry& entry = objects[i];
        std::string why;
        // Held until the download is done: its target leads into this folder.
        const auto place = folder->place(entry.key.substr(prefix.size()), why);
        const std::string line = "get " + source.bucket + "/" + entry.key + " -> " +
                                 (place ? place->shown : options.file);
        const auto fail = [&](const VOKErrorPtr& error, const std::string& reason) {
          ++tally.failed;
          vok::MutexLock lock(tally.output);
          if (error) {
            reportFailure(line, error, session.hintFor(*error));
          } else {
            std::cerr << "vok: " << printable(line) << ": " << printable(reason) << "\n";
          }
        };
        if (!place) {
          fail(nullptr, why);
          return;
        }
        const auto size = static_cast<std::uint64_t>(entry.size);
        struct stat existing {};
        // Only a regular file of that name can be unchanged; a link is
        // replaced, never followed.
        if (::fstatat(place->folder.get(), place->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) ==
                0 &&
            S_ISREG(existing.st_mode) && static_cast<std::uint64_t>(existing.st_size) == size) {
          VOKStringMap listed{{"ETag", entry.etag}};
          auto objectMd5 = objectMd5Hex(listed, session.metaPrefix());
          if (!objectMd5) {
            // Sent in parts: the MD5 is in the metadata, if anywhere.
            VOKErrorPtr headError;
            const auto headers = VOKMeta::initWithBucket(session.bucket(source.bucket), entry.key)
                                     ->getMeta(headError);
            if (headers) objectMd5 = objectMd5Hex(*headers, session.metaPrefix());
          }
          if (objectMd5 && fileMd5Hex(place->target) == objectMd5) {
            ++tally.unchanged;
            return;
          }
        }
        if (const VOKErrorPtr error =
                downloadAndWait(session, source.bucket, entry.key, place->target)) {
          fail(told(error, place->target, place->shown), {});
          return;
        }
        ++tally.sent;
        tally.bytes += size;
      },
      [&] {
        vok::MutexLock lock(tally.output);
        std::cerr << "vok: " << printable(what) << ": interrupted after "
                  << tally.text(objects.size(), "written")
                  << "; run the same command again for the rest\n";
      });
  const bool allWent = tally.failed == 0;
  std::cerr << (allWent ? "" : "vok: ") << printable(what) << ": "
            << tally.text(objects.size(), "written", "object") << "\n";
  return allWent ? kExitOk : kExitFailure;
}

}  // namespace vok::tools
