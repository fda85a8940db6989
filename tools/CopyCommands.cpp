// vok cp and vok mv: copies inside the store, with a metadata directive;
// a move checks its copy before it deletes the source.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>

#include "Commands.h"
#include "ErrorText.h"
#include "Interrupts.h"
#include "ObjectPath.h"
#include "ProgressMeter.h"
#include "Session.h"
#include "TerminalText.h"
#include "vok/VOKConstants.h"
#include "vok/VOKCopy.h"
#include "vok/VOKData.h"
#include "vok/VOKMeta.h"

namespace vok::tools {

namespace {

// BUCKET/KEY, or BUCKET/PREFIX/ with the source's name appended, as put
// appends the file's.
ObjectPath copyTarget(const ObjectPath& source, const std::string& target) {
  const auto slash = source.key.rfind('/');
  const std::string name = source.key.substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.empty() && !target.empty() && target.back() == '/') {
    throw UsageError("\"" + source.text() + "\" ends in \"/\" and gives no name to put under \"" +
                     target + "\"");
  }
  return parseObjectTarget(target, name);
}

// --meta and --content-type: either one makes the directive REPLACE, and
// what is not given stays the source's.
VOKCopyOptions copyOptions(const Session& session, const CopyOptions& options) {
  VOKCopyOptions how;
  if (options.meta.empty() && options.contentType.empty()) return how;
  how.directive = VOKMetadataDirective::Replace;
  if (!options.contentType.empty()) how.contentType = options.contentType;
  if (!options.meta.empty()) {
    VOKStringMap meta;
    for (const auto& entry : options.meta) {
      auto [name, value] = parseMeta(entry);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      meta[session.metaPrefix() + name] = value;
    }
    how.metaDictionary = std::move(meta);
  }
  return how;
}

std::optional<VOKCopyResult> copyObject(const Session& session, const ObjectPath& source,
                                        const ObjectPath& target, const VOKCopyOptions& how,
                                        VOKErrorPtr& error) {
  auto copy = VOKCopy::initWithBucket(session.bucket(target.bucket), target.key);
  std::optional<VOKCopyResult> result;
  runInterruptibly([&] { result = copy->copyFrom(source.bucket, source.key, how, error); });
  return result;
}

std::string inParts(const VOKCopyResult& result) {
  return result.parts > 0 ? " (in " + std::to_string(result.parts) + " parts)" : "";
}

// A plain MD5 ETag: 32 hex digits in quotes (a multipart one has "-N").
bool plainMd5(const std::string& etag) {
  return etag.size() == 34 && etag.front() == '"' && etag.back() == '"' &&
         std::all_of(etag.begin() + 1, etag.end() - 1,
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Why the object at `target` is not the copy the source gave, or nothing.
std::optional<std::string> copyDiffers(const Session& session, const ObjectPath& target,
                                       const VOKCopyResult& result, VOKErrorPtr& error) {
  std::optional<VOKStringMap> meta;
  runInterruptibly([&] {
    meta = VOKMeta::initWithBucket(session.bucket(target.bucket), target.key)->getMeta(error);
  });
  if (!meta) return "its metadata cannot be read";
  std::string size;
  std::string etag;
  for (const auto& [name, value] : *meta) {
    if (strcasecmp(name.c_str(), "Content-Length") == 0) size = value;
    if (strcasecmp(name.c_str(), "ETag") == 0) etag = value;
  }
  if (size != std::to_string(result.size)) {
    return "it holds " + size + " bytes, the source " + std::to_string(result.size);
  }
  if (plainMd5(etag) && plainMd5(result.sourceEtag) && etag != result.sourceEtag) {
    return "its ETag " + etag + " is not the source's " + result.sourceEtag;
  }
  return std::nullopt;
}

// Under the vok profile the copy request carries the new metadata, but the
// service may keep the source's: what the copy holds is read back, so that
// a copy without them never passes as one with them.
std::optional<std::string> replacementMissing(const Session& session, const ObjectPath& target,
                                              const VOKCopyOptions& how) {
  VOKErrorPtr error;
  std::optional<VOKStringMap> headers;
  runInterruptibly([&] {
    headers = VOKMeta::initWithBucket(session.bucket(target.bucket), target.key)->getMeta(error);
  });
  if (!headers) return "its metadata cannot be read back";
  VOKStringMap meta;
  std::string type;
  for (const auto& [name, value] : *headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.rfind(session.metaPrefix(), 0) == 0) meta[lower] = value;
    if (lower == "content-type") type = value;
  }
  if (how.contentType && type != *how.contentType) return "its Content-Type is " + type;
  if (how.metaDictionary && meta != *how.metaDictionary) return "it kept other metadata";
  return std::nullopt;
}

}  // namespace

int runCopy(const GlobalOptions& global, const CopyOptions& options) {
  const ObjectPath source = parseObjectPath(options.source);
  const ObjectPath target = copyTarget(source, options.target);
  Session session(global);
  const VOKCopyOptions how = copyOptions(session, options);
  VOKErrorPtr error;
  const auto result = copyObject(session, source, target, how, error);
  const std::string what = "cp " + source.text() + " " + target.text();
  if (!result) return reportFailure(what, error, session.hintFor(*error));
  if (how.directive == VOKMetadataDirective::Replace && !session.s3()) {
    if (const auto why = replacementMissing(session, target, how)) {
      std::cerr << "vok: " << printable(what) << ": copied, but without the new metadata ("
                << printable(*why) << "): the vok service keeps the source's on a copy; "
                << "S3-style stores replace it (--service-profile s3)\n";
      return kExitFailure;
    }
  }
  if (!quiet()) {
    std::cerr << "copied " << printable(source.text()) << " -> " << printable(target.text())
              << inParts(*result) << "\n";
  }
  return kExitOk;
}

int runMove(const GlobalOptions& global, const MoveOptions& options) {
  const ObjectPath source = parseObjectPath(options.source);
  const ObjectPath target = copyTarget(source, options.target);
  if (source.bucket == target.bucket && source.key == target.key) {
    throw UsageError("mv wants a target other than its source");
  }
  Session session(global);
  const std::string what = "mv " + source.text() + " " + target.text();
  VOKErrorPtr error;
  const auto result = copyObject(session, source, target, {}, error);
  if (!result) return reportFailure(what, error, session.hintFor(*error));
  if (const auto why = copyDiffers(session, target, *result, error)) {
    std::cerr << "vok: " << printable(what) << ": the copy is not the source (" << printable(*why)
              << (error ? ": " + describeError(*error) : "") << "); the source is kept\n";
    return kExitFailure;
  }
  runInterruptibly([&] {
    VOKData::initWithBucket(session.bucket(source.bucket), source.key)->deleteObject(error);
  });
  if (error) {
    return reportFailure(what, error, "the copy is made; the source is still there");
  }
  std::cerr << "moved " << printable(source.text()) << " -> " << printable(target.text())
            << inParts(*result) << "\n";
  return kExitOk;
}

}  // namespace vok::tools
