// vok ls BUCKET[/PREFIX] and vok uploads: the objects of a bucket (a folder
// at a time, or all of them with -r), and its unfinished multipart uploads,
// with the abort of one.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>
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
#include "vok/VOKConstants.h"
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

// Writes `text` to standard output whole; the reason when it cannot.
std::optional<std::string> writeOut(const std::string& text) {
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string(std::strerror(n < 0 ? errno : EIO));
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// The walk's handler writes each page out; a write that fails ends it.
VOKErrorPtr writePage(const std::string& text) {
  const auto failure = writeOut(text);
  if (!failure) return nullptr;
  return std::make_shared<VOKError>(
      VOK_CLIENT_ERROR_DOMAIN, 0,
      VOKStringMap{{ERROR_MESSAGE, "cannot write to standard output: " + *failure}});
}

// A JSON text set in by `by` blanks after its first line, to nest it.
std::string nested(const nlohmann::json& value, std::size_t by) {
  const std::string text = jsonText(value);
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\n') out.append(by, ' ');
  }
  return out;
}

nlohmann::json entryJson(const VOKListEntry& e) {
  return {{"key", e.key}, {"size", e.size}, {"etag", e.etag}, {"lastModified", e.lastModified}};
}

// One page as lines, folders among the objects in name order, so that the
// output does not depend on where the pages end.
std::string pageLines(const VOKListPage& page, bool longForm, bool human) {
  std::ostringstream out;
  std::size_t e = 0;
  std::size_t p = 0;
  while (e < page.entries.size() || p < page.commonPrefixes.size()) {
    const bool folder = p < page.commonPrefixes.size() &&
                        (e == page.entries.size() || page.commonPrefixes[p] < page.entries[e].key);
    if (folder) {
      if (longForm)
        out << std::setw(12) << "PRE"
            << "  " << std::string(19, ' ') << "  ";
      out << printable(page.commonPrefixes[p++]) << "\n";
      continue;
    }
    const VOKListEntry& entry = page.entries[e++];
    if (longForm) {
      out << std::setw(12)
          << (human ? humanBytes(static_cast<double>(entry.size)) : std::to_string(entry.size))
          << "  " << printable(shortDate(entry.lastModified)) << "  "
          << printable(unquoted(entry.etag)) << "  ";
    }
    out << printable(entry.key) << "\n";
  }
  return out.str();
}

// "3 objects, 1.5 KiB (1536 bytes)".
std::string summaryLine(std::uint64_t objects, std::uint64_t bytes, bool human) {
  std::string text = std::to_string(objects) + (objects == 1 ? " object, " : " objects, ");
  const std::string exact = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  if (human && bytes >= 1024)
    return text + humanBytes(static_cast<double>(bytes)) + " (" + exact + ")\n";
  return text + exact + "\n";
}

}  // namespace

int runList(const GlobalOptions& global, const ListOptions& options) {
  const ObjectPath where = parseObjectPrefix(options.target);
  Session session(global);
  auto listing = VOKListing::initWithBucket(session.bucket(where.bucket));
  VOKListOptions ask;
  ask.prefix = where.key;
  if (!options.recursive) ask.delimiter = "/";
  // Each page goes out as it comes. The JSON document is written in the
  // shape it always had: its objects as they come, its folders (a walk
  // with a delimiter only) after them, and nothing before the first page
  // was read, so that a listing that fails at once writes nothing.
  bool started = false;
  bool anyObject = false;
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> folders;
  const ListPageHandler onPage = [&](VOKListPage page) -> VOKErrorPtr {
    for (const auto& entry : page.entries) {
      ++objects;
      bytes += static_cast<std::uint64_t>(entry.size);
    }
    if (!options.json) {
      return writePage(pageLines(page, options.longForm || options.human, options.human));
    }
    std::string text;
    if (!started) {
      text = "{\n  \"bucket\": " + jsonText(where.bucket) + ",\n  \"objects\": [";
      started = true;
    }
    for (const auto& entry : page.entries) {
      text += (anyObject ? ",\n    " : "\n    ") + nested(entryJson(entry), 4);
      anyObject = true;
    }
    for (auto& prefix : page.commonPrefixes) folders.push_back(std::move(prefix));
    return writePage(text);
  };
  VOKErrorPtr error;
  bool walked = false;
  runInterruptibly([&] { walked = listing->listAllObjects(ask, onPage, error); });
  const std::string what = "ls " + options.target;
  if (!walked || error) return reportFailure(what, error, error ? session.hintFor(*error) : "");
  if (options.json) {
    const std::string text =
        std::string(
            started ? "" : "{\n  \"bucket\": " + jsonText(where.bucket) + ",\n  \"objects\": [") +
        (anyObject ? "\n  ]" : "]") + ",\n  \"prefix\": " + jsonText(where.key) +
        ",\n  \"prefixes\": " + nested(folders, 2) + "\n}\n";
    if (const VOKErrorPtr failure = writePage(text)) return reportFailure(what, failure);
  } else if (options.human || options.summarize) {
    if (const VOKErrorPtr failure = writePage(summaryLine(objects, bytes, options.human))) {
      return reportFailure(what, failure);
    }
  }
  return kExitOk;
}

int runUploads(const GlobalOptions& global, const UploadsOptions& options) {
  const ObjectPath where = parseObjectPrefix(options.target);
  Session session(global);
  auto listing = VOKListing::initWithBucket(session.bucket(where.bucket));
  VOKUploadListOptions ask;
  ask.prefix = where.key;
  // Each page goes out as it comes, as ls does.
  bool any = false;
  const UploadPageHandler onPage = [&](const VOKUploadPage& page) -> VOKErrorPtr {
    std::string text;
    for (const auto& u : page.uploads) {
      if (options.json) {
        text += (any ? ",\n  " : "[\n  ") +
                nested({{"key", u.key}, {"uploadId", u.uploadId}, {"initiated", u.initiated}}, 2);
      } else {
        text += printable(shortDate(u.initiated)) + "  " + printable(u.uploadId) + "  " +
                printable(u.key) + "\n";
      }
      any = true;
    }
    return writePage(text);
  };
  VOKErrorPtr error;
  bool walked = false;
  runInterruptibly([&] { walked = listing->listAllUploads(ask, onPage, error); });
  const std::string what = "uploads " + options.target;
  if (!walked || error) return reportFailure(what, error, error ? session.hintFor(*error) : "");
  if (options.json) {
    if (const VOKErrorPtr failure = writePage(any ? "\n]\n" : "[]\n")) {
      return reportFailure(what, failure);
    }
  }
  return kExitOk;
}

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
    ask.prefix = target.key;
    runInterruptibly([&] {
      listing->listAllUploads(
          ask,
          [&](const VOKUploadPage& page) -> VOKErrorPtr {
            for (const auto& u : page.uploads) {
              if (u.key == target.key) ids.push_back(u.uploadId);
            }
            return nullptr;
          },
          error);
    });
    if (error) return reportFailure(what, error, session.hintFor(*error));
    if (ids.empty()) {
      std::cerr << "vok: " << printable(what) << ": no unfinished upload of that key\n";
      return kExitFailure;
    }
  }
  for (const auto& id : ids) {
    runInterruptibly([&] { listing->abortUpload({.key = target.key, .uploadId = id}, error); });
    if (error) return reportFailure(what + " " + id, error, session.hintFor(*error));
    if (!quiet())
      std::cerr << "aborted " << printable(id) << " of " << printable(target.text()) << "\n";
  }
  return kExitOk;
}

}  // namespace vok::tools
