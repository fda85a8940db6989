// vok put -r DIR BUCKET/PREFIX (and, once listing is there, get -r): every
// file of a folder as an object under the prefix, a few at once, skipping
// those the service already holds with the same size and MD5; one line per
// failure and one summary line at the end.
#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "Commands.h"
#include "ErrorText.h"
#include "MediaTypes.h"
#include "ObjectPath.h"
#include "ProgressMeter.h"
#include "Session.h"
#include "TerminalText.h"
#include "Transfers.h"
#include "vok/VOKMeta.h"

namespace vok::tools {

namespace {

namespace fs = std::filesystem;

struct Tally {
  std::atomic<std::size_t> sent{0};
  std::atomic<std::size_t> unchanged{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::uint64_t> bytes{0};
  std::mutex output;

  std::string text(std::size_t total) const {
    return std::to_string(total) + " file" + (total == 1 ? "" : "s") + ": " +
           std::to_string(sent.load()) + " sent (" + humanBytes(static_cast<double>(bytes.load())) +
           "), " + std::to_string(unchanged.load()) + " unchanged, " +
           std::to_string(failed.load()) + " failed";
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
          std::lock_guard lock(tally.output);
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
        std::lock_guard lock(tally.output);
        std::cerr << "vok: " << printable(what) << ": interrupted after "
                  << tally.text(files.size()) << "; run the same command again for the rest\n";
      });
  const bool allWent = tally.failed == 0;
  std::cerr << (allWent ? "" : "vok: ") << printable(what) << ": " << tally.text(files.size())
            << "\n";
  return allWent ? kExitOk : kExitFailure;
}

}  // namespace vok::tools
