// vok put -r DIR BUCKET/PREFIX (and, once listing is there, get -r): every
// file of a folder as an object under the prefix, a few at once, skipping
// those the service already holds with the same size and MD5; one line per
// failure and one summary line at the end.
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
            path.string(),         target.bucket, key, types.typeOf(path.string()), {},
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

// The path under `folder` for the part of `key` after the prefix, or
// nullopt when the key is no safe relative path: an empty, "." or ".."
// segment or a NUL could make it land outside the folder, or on it.
std::optional<fs::path> localPathOf(const fs::path& folder, const std::string& rest) {
  if (rest.empty() || rest.find('\0') != std::string::npos) return std::nullopt;
  fs::path path = folder;
  std::size_t at = 0;
  while (at <= rest.size()) {
    auto end = rest.find('/', at);
    if (end == std::string::npos) end = rest.size();
    const std::string segment = rest.substr(at, end - at);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    path /= segment;
    at = end + 1;
  }
  return path;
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
  // Keys that end in "/" stand for folders, with nothing to write.
  std::vector<VOKListEntry> objects;
  for (const auto& entry : page->entries) {
    if (entry.key.empty() || entry.key.back() != '/') objects.push_back(entry);
  }

  Tally tally;
  runPool(
      objects.size(), options.jobs,
      [&](std::size_t i) {
        const VOKListEntry& entry = objects[i];
        const auto path = localPathOf(options.file, entry.key.substr(prefix.size()));
        const std::string line = "get " + source.bucket + "/" + entry.key + " -> " +
                                 (path ? path->string() : options.file);
        const auto fail = [&](const VOKErrorPtr& error, const std::string& why) {
          ++tally.failed;
          vok::MutexLock lock(tally.output);
          if (error) {
            reportFailure(line, error, session.hintFor(*error));
          } else {
            std::cerr << "vok: " << printable(line) << ": " << printable(why) << "\n";
          }
        };
        if (!path) {
          fail(nullptr, "the key is no path inside the folder (an empty, \".\" or \"..\" part)");
          return;
        }
        std::error_code ignored;
        const auto size = static_cast<std::uint64_t>(entry.size);
        if (fs::is_regular_file(*path, ignored) && fs::file_size(*path, ignored) == size) {
          VOKStringMap listed{{"ETag", entry.etag}};
          auto objectMd5 = objectMd5Hex(listed, session.metaPrefix());
          if (!objectMd5) {
            // Sent in parts: the MD5 is in the metadata, if anywhere.
            VOKErrorPtr headError;
            const auto headers = VOKMeta::initWithBucket(session.bucket(source.bucket), entry.key)
                                     ->getMeta(headError);
            if (headers) objectMd5 = objectMd5Hex(*headers, session.metaPrefix());
          }
          if (objectMd5 && fileMd5Hex(path->string()) == objectMd5) {
            ++tally.unchanged;
            return;
          }
        }
        std::error_code made;
        fs::create_directories(path->parent_path(), made);
        if (made) {
          fail(nullptr, made.message());
          return;
        }
        if (const VOKErrorPtr error =
                downloadAndWait(session, source.bucket, entry.key, path->string())) {
          fail(error, {});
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
