// The two sides of a tree transfer (put -r, get -r, sync) listed once each:
// a local folder walked, or a prefix listed by one walk of the listing; the
// filters that choose which paths count; and the test of whether a file or
// object at the destination already holds what the source has.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ObjectPath.h"
#include "Session.h"

namespace vok::tools {

// One file or object, under its path relative to the side's root.
struct TreeItem {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since the epoch: a file's mtime, an object's LastModified
  std::string etag;           // of an object, as listed
};
using TreeItems = std::map<std::string, TreeItem>;

// A local folder, or a bucket and a key prefix ("" or ending in "/").
struct TreeSide {
  bool local = true;
  std::string folder;
  ObjectPath remote;
  std::string text() const { return local ? folder : remote.bucket + "/" + remote.key; }
};

// --exclude and --include patterns in the order given: the last that
// matches a relative path decides; a path none matches is included. "*"
// and "?" match any characters, "/" too, as in shell patterns without
// FNM_PATHNAME; "[...]" as in fnmatch(3).
class TreeFilters {
 public:
  TreeFilters() = default;
  explicit TreeFilters(std::vector<std::pair<bool, std::string>> rules)
      : rules_(std::move(rules)) {}
  bool admits(const std::string& relative) const;

 private:
  std::vector<std::pair<bool, std::string>> rules_;  // (include, pattern)
};

// "PREFIX" + "/" unless it is empty or ends in "/" already.
std::string folderPrefix(const std::string& prefix);

// The regular files under `folder` (or links to them when `followLinks`),
// never following a link to a folder; empty when the folder does not
// exist. Sets `error` when the walk fails.
TreeItems localItems(const std::string& folder, const TreeFilters& filters, bool followLinks,
                     std::error_code& error);

// The objects under the side's prefix by one walk of the listing, without
// keys that end in "/" (folders) and, with a warning line naming `what`,
// keys outside the prefix. nullopt after the failure line.
std::optional<TreeItems> remoteItems(const Session& session, const TreeSide& side,
                                     const TreeFilters& filters, const std::string& what);

// "2026-12-25T07:22:56.000Z" as seconds since the epoch; 0 when unreadable.
std::int64_t isoSeconds(const std::string& iso);

// Whether the destination's item holds what the source's does: the same
// size, and then the same MD5 where an ETag is a plain MD5 (a file's MD5 is
// taken from `sourcePath` / `destinationPath`), else the destination no
// older than the source. With `checksum`, an object whose ETag is no MD5 is
// asked (a HEAD) for the MD5 its metadata keeps, compared when it has one.
struct TreeComparison {
  const Session& session;
  const TreeSide& source;
  const TreeSide& destination;
  bool checksum = false;

  bool unchanged(const std::string& relative, const TreeItem& from, const TreeItem& to) const;
};

}  // namespace vok::tools
