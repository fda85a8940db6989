// vok ls BUCKET[/PREFIX] and vok uploads: the objects of a bucket (a folder
// at a time, or all of them with -r), and its unfinished multipart uploads,
// with the abort of one.
#include <nlohmann/json.hpp>

#include <iomanip>
#include <iostream>
#include <sstream>

#include "Commands.h"
#include "ErrorText.h"
#include "Interrupts.h"
#include "ObjectPath.h"
#include "ProgressMeter.h"
#include "Session.h"
#include "TerminalText.h"
#include "vok/VOKListing.h"

namespace vok::tools {

namespace {

std::string unquoted(const std::string& etag) {
  // The size test keeps a lone quote, which is both front and back, from being cut.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    return etag.substr(1, etag.size() - 2);
  }
  return etag;
}

// "2026-12-25T07:22:56.000Z" as "2026-12-25 07:22:56": to the second, in
// the UTC the service gives.
std::string shortDate(const std::string& iso) {
  // Nineteen characters reach to the end of the seconds; anything shorter, or without the "T" at
  // index 10, is shown as it came.
  if (iso.size() < 19 || iso[10] != 'T') return iso;
  return iso.substr(0, 10) + " " + iso.substr(11, 8);
}

}  // namespace

// Asks for the whole listing on a worker thread, then prints it as JSON or as lines. A bad target
// throws before the session is made.
int runList(const GlobalOptions& global, const ListOptions& options) {
  const ObjectPath where = parseObjectPrefix(options.target);
  Session session(global);
  auto listing = VOKListing::initWithBucket(session.bucket(where.bucket));
  VOKListOptions ask;
  ask.prefix = where.key;
  // With a delimiter, keys that share the text up to the next "/" come back as one common prefix;
  // without it every key is an entry.
  if (!options.recursive) ask.delimiter = "/";
  std::optional<VOKListPage> page;
  VOKErrorPtr error;
  runInterruptibly([&] { page = listing->listAllObjects(ask, error); });
  const std::string what = "ls " + options.target;
  // runInterruptibly() has joined its worker by now, so page and error are read without a lock. An
  // absent page counts as a failure even when no error was set, hence the test before the hint is
  // asked for.
  if (!page || error) return reportFailure(what, error, error ? session.hintFor(*error) : "");

  // JSON keeps the ETag's quotes and the full timestamp; only the text form shortens them.
  if (options.json) {
    nlohmann::json out;
    out["bucket"] = where.bucket;
    out["prefix"] = where.key;
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& e : page->entries) {
      entries.push_back(
          {{"key", e.key}, {"size", e.size}, {"etag", e.etag}, {"lastModified", e.lastModified}});
    }
    out["objects"] = entries;
    out["prefixes"] = page->commonPrefixes;
    std::cout << jsonText(out) << "\n";
    return kExitOk;
  }
  // Folders first, as a listing of a file system would.
  for (const auto& prefix : page->commonPrefixes) {
    // Fills the size and date columns, 12 and 19 wide with two spaces after each, so a folder's
    // name starts where the ETags of the objects do.
    if (options.longForm)
      std::cout << std::setw(12) << "PRE"
                << "  " << std::string(19, ' ') << "  ";
    std::cout << printable(prefix) << "\n";
  }
  for (const auto& e : page->entries) {
    if (options.longForm) {
      std::cout << std::setw(12) << e.size << "  " << printable(shortDate(e.lastModified)) << "  "
                << printable(unquoted(e.etag)) << "  ";
    }
    std::cout << printable(e.key) << "\n";
  }
  return kExitOk;
}

// Gathers the pages of unfinished uploads into one vector before printing, so an error on a later
// page prints no partial list.
int runUploads(const GlobalOptions& global, const UploadsOptions& options) {
  const ObjectPath where = parseObjectPrefix(options.target);
  Session session(global);
  auto listing = VOKListing::initWithBucket(session.bucket(where.bucket));
  VOKUploadListOptions ask;
  ask.prefix = where.key;
  std::vector<VOKUploadEntry> uploads;
  VOKErrorPtr error;
  runInterruptibly([&] {
    for (;;) {
      const auto page = listing->listUploads(ask, error);
      if (!page || error) return;
      uploads.insert(uploads.end(), page->uploads.begin(), page->uploads.end());
      if (!page->isTruncated) return;
      // Both markers move together, because one key can have several uploads and a page may end
      // between two of them.
      ask.keyMarker = page->nextKeyMarker;
      ask.uploadIdMarker = page->nextUploadIdMarker;
    }
  });
  const std::string what = "uploads " + options.target;
  if (error) return reportFailure(what, error, session.hintFor(*error));
  if (options.json) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& u : uploads) {
      out.push_back({{"key", u.key}, {"uploadId", u.uploadId}, {"initiated", u.initiated}});
    }
    std::cout << jsonText(out) << "\n";
    return kExitOk;
  }
  for (const auto& u : uploads) {
    std::cout << printable(shortDate(u.initiated)) << "  " << printable(u.uploadId) << "  "
              << printable(u.key) << "\n";
  }
  return kExitOk;
}

// Aborts the one upload whose id was given, or else looks up the uploads of the key and aborts
// them in turn.
int runAbortUpload(const GlobalOptions& global, const AbortOptions& options) {
  const ObjectPath target = parseObjectPath(options.target);
  Session session(global);
  auto listing = VOKListing::initWithBucket(session.bucket(target.bucket));
  std::vector<std::string> ids;
  VOKErrorPtr error;
  const std::string what = "uploads abort " + target.text();
  if (!options.uploadId.empty()) {
    ids.push_back(options.uploadId);
  } else {
    // Every unfinished upload of exactly this key.
    VOKUploadListOptions ask;
    // The service filters by prefix only: asking for "a/b" also brings uploads of "a/bc". The
    // exact comparison below keeps those from being aborted.
    ask.prefix = target.key;
    runInterruptibly([&] {
      for (;;) {
        const auto page = listing->listUploads(ask, error);
        if (!page || error) return;
        for (const auto& u : page->uploads) {
          if (u.key == target.key) ids.push_back(u.uploadId);
        }
        if (!page->isTruncated) return;
        ask.keyMarker = page->nextKeyMarker;
        ask.uploadIdMarker = page->nextUploadIdMarker;
      }
    });
    if (error) return reportFailure(what, error, session.hintFor(*error));
    // Finding nothing is a failure here, while the listing command treats an empty result as
    // success.
    if (ids.empty()) {
      std::cerr << "vok: " << printable(what) << ": no unfinished upload of that key\n";
      return kExitFailure;
    }
  }
  // Stops at the first failure; uploads aborted before it stay aborted and have already been
  // reported. Each id gets its own runInterruptibly(), so an interrupt also leaves the earlier
  // aborts done.
  for (const auto& id : ids) {
    runInterruptibly([&] { listing->abortUpload({.key = target.key, .uploadId = id}, error); });
    if (error) return reportFailure(what + " " + id, error, session.hintFor(*error));
    std::cerr << "aborted " << printable(id) << " of " << printable(target.text()) << "\n";
  }
  return kExitOk;
}

}  // namespace vok::tools
