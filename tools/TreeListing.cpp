#include "TreeListing.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <iostream>

#include "ErrorText.h"
#include "Interrupts.h"
#include "TerminalText.h"
#include "Transfers.h"
#include "vok/VOKListing.h"
#include "vok/VOKMeta.h"

namespace vok::tools {

namespace fs = std::filesystem;

bool TreeFilters::admits(const std::string& relative) const {
  bool admitted = true;
  for (const auto& [include, pattern] : rules_) {
    if (::fnmatch(pattern.c_str(), relative.c_str(), 0) == 0) admitted = include;
  }
  return admitted;
}

std::string folderPrefix(const std::string& prefix) {
  if (prefix.empty() || prefix.back() == '/') return prefix;
  return prefix + "/";
}

TreeItems localItems(const std::string& folder, const TreeFilters& filters, bool followLinks,
                     std::error_code& error) {
  TreeItems items;
  if (!fs::is_directory(folder)) return items;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    const bool file = followLinks ? it->is_regular_file(ignored)
                                  : it->symlink_status(ignored).type() == fs::file_type::regular;
    if (!file) continue;
    const std::string relative = it->path().lexically_relative(folder).generic_string();
    if (!filters.admits(relative)) continue;
    struct stat facts {};
    if (::stat(it->path().c_str(), &facts) != 0) {
      // Listed all the same: its transfer says why it cannot be read.
      items[relative] = {};
      continue;
    }
    items[relative] = {static_cast<std::uint64_t>(facts.st_size),
                       static_cast<std::int64_t>(facts.st_mtim.tv_sec),
                       {}};
  }
  return items;
}

std::int64_t isoSeconds(const std::string& iso) {
  std::tm parts{};
  if (iso.size() < 19 ||
      std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6) {
    return 0;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&parts));
}

std::optional<TreeItems> remoteItems(const Session& session, const TreeSide& side,
                                     const TreeFilters& filters, const std::string& what) {
  auto listing = VOKListing::initWithBucket(session.bucket(side.remote.bucket));
  VOKListOptions ask;
  ask.prefix = side.remote.key;
  std::optional<VOKListPage> page;
  VOKErrorPtr listError;
  runInterruptibly([&] { page = listing->listAllObjects(ask, listError); });
  if (!page || listError) {
    reportFailure(what, listError, listError ? session.hintFor(*listError) : "");
    return std::nullopt;
  }
  // Keys that end in "/" stand for folders, with nothing to write. A key
  // outside the prefix has no place in the folder: a store that lists one
  // is not trusted with it.
  TreeItems items;
  const std::string& prefix = side.remote.key;
  for (const auto& entry : page->entries) {
    if (entry.key.compare(0, prefix.size(), prefix) != 0) {
      std::cerr << "vok: " << printable(what) << ": warning: the listing holds "
                << printable(entry.key) << ", which is not under the prefix; skipped\n";
      continue;
    }
    if (entry.key.empty() || entry.key.back() == '/') continue;
    const std::string relative = entry.key.substr(prefix.size());
    if (!filters.admits(relative)) continue;
    items[relative] = {static_cast<std::uint64_t>(entry.size), isoSeconds(entry.lastModified),
                       entry.etag};
  }
  return items;
}

namespace {

// The MD5 an item vouches for without a request: a file's own, an object's
// plain ETag.
std::optional<std::string> plainMd5(const TreeSide& side, const std::string& relative,
                                    const TreeItem& item) {
  if (side.local) return fileMd5Hex((fs::path(side.folder) / relative).string());
  VOKStringMap listed{{"ETag", item.etag}};
  return objectMd5Hex(listed, "");
}

bool isPlainMd5(const TreeSide& side, const TreeItem& item) {
  if (side.local) return true;
  VOKStringMap listed{{"ETag", item.etag}};
  return objectMd5Hex(listed, "").has_value();
}

}  // namespace

bool TreeComparison::unchanged(const std::string& relative, const TreeItem& from,
                               const TreeItem& to) const {
  if (from.size != to.size) return false;
  const TreeSide* object = !destination.local ? &destination : &source;
  if (isPlainMd5(source, from) && isPlainMd5(destination, to)) {
    const auto a = plainMd5(source, relative, from);
    return a && a == plainMd5(destination, relative, to);
  }
  if (checksum && (source.local || destination.local)) {
    // Sent in parts: the MD5 is in the metadata, if anywhere.
    VOKErrorPtr headError;
    const auto headers = VOKMeta::initWithBucket(session.bucket(object->remote.bucket),
                                                 object->remote.key + relative)
                             ->getMeta(headError);
    const auto kept = headers ? objectMd5Hex(*headers, session.metaPrefix()) : std::nullopt;
    const TreeSide& file = source.local ? source : destination;
    if (kept) return kept == fileMd5Hex((fs::path(file.folder) / relative).string());
  }
  return from.modified <= to.modified;
}

}  // namespace vok::tools
