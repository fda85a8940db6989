#include "emulator/ObjectHandlers.h"

#include <algorithm>

#include "emulator/ConnectionStream.h"
#include "emulator/HTTPText.h"
#include "emulator/ListingPage.h"
#include "emulator/ListingQuery.h"
#include "emulator/Md5.h"
#include "emulator/XmlDocuments.h"

namespace vok::emulator {
namespace {

constexpr std::size_t kSmallBody = 64 * 1024;

struct Range {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  std::uint64_t first = 0, length = 0;
};

// One "bytes=" range; anything else (several ranges, other units) is
// ignored and the whole object is sent.
Range parseRange(const std::string& header, std::uint64_t size) {
  Range r;
  constexpr std::string_view unit = "bytes=";
  if (header.rfind(unit, 0) != 0) return r;
  const std::string_view byteRange = std::string_view(header).substr(unit.size());
  const auto dash = byteRange.find('-');
  if (dash == std::string_view::npos || byteRange.find(',') != std::string_view::npos) return r;
  const auto a = byteRange.substr(0, dash);
  const auto b = byteRange.substr(dash + 1);
  if (a.empty()) {  // the last N bytes
    const auto n = parseUnsigned(b);
    if (!n) return r;
    if (*n == 0 || size == 0) return {Range::Unsatisfiable, 0, 0};
    const std::uint64_t len = std::min(*n, size);
    return {Range::Part, size - len, len};
  }
  const auto first = parseUnsigned(a);
  const auto last =
      b.empty() ? std::optional<std::uint64_t>(size ? size - 1 : 0) : parseUnsigned(b);
  if (!first || !last || *last < *first) return r;
  if (*first >= size) return {Range::Unsatisfiable, 0, 0};
  return {Range::Part, *first, std::min(*last, size - 1) - *first + 1};
}

// An If-Match list ("*", or entity tags, quoted or bare, separated by
// commas) against the object's tag. Weak tags never match: If-Match
// compares strongly.
bool ifMatchHolds(std::string_view list, std::string_view etag) {
  const auto bare = [](std::string_view t) {
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return t;
  };
  for (std::size_t pos = 0; pos <= list.size();) {
    auto comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view tag = list.substr(pos, comma - pos);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag == "*" || (!tag.empty() && tag.rfind("W/", 0) != 0 && bare(tag) == bare(etag))) {
      return true;
    }
    pos = comma + 1;
  }
  return false;
}

}  // namespace

void ObjectHandlers::get(ServiceCall& c, bool head) {
  if (!c.drainBody()) return;
  const auto record = store_.find(c.target.bucket, c.target.key);
  if (!record) return c.sendError(404, "NoSuchKey", "The specified key does not exist.");
  if (c.req.has_header("If-Match") && !ifMatchHolds(c.rawHeader("If-Match"), record->info.etag)) {
    return c.sendError(412, "PreconditionFailed",
                       "At least one of the pre-conditions you specified did not hold");
  }
  auto& res = c.res;
  const ObjectInfo& info = record->info;
  const std::string type = info.contentType.empty() ? kDefaultContentType : info.contentType;
  res.set_header("ETag", info.etag);
  res.set_header("Last-Modified", formatHTTPDate(info.lastModified));
  res.set_header("Accept-Ranges", "bytes");
  for (const auto& [k, v] : info.meta) res.set_header(k, v);
  const std::uint64_t size = record->body->size();
  Range range;
  if (!head && c.req.has_header("Range")) range = parseRange(c.req.get_header_value("Range"), size);
  if (range.kind == Range::Unsatisfiable) {
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return c.sendError(416, "InvalidRange", "The requested range is not satisfiable.");
  }
  std::uint64_t first = 0, length = size;
  if (range.kind == Range::Part) {
    first = range.first;
    length = range.length;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                        std::to_string(first + length - 1) + "/" +
                                        std::to_string(size));
  }
  auto body = record->body;
  if (length == 0) {
    res.set_header("Content-Type", type);
  } else if (length <= kSmallBody && !head) {
    std::string bytes;
    for (std::uint64_t off = first; off < first + length;) {
      const auto piece = body->read(off, static_cast<std::size_t>(first + length - off));
      if (piece.empty()) break;
      bytes.append(piece);
      off += piece.size();
    }
    res.set_content(bytes, type);
  } else {
    // Streamed straight from the stored bytes, never copied whole.
    res.set_content_provider(
        static_cast<std::size_t>(length), type,
        [body, first](std::size_t offset, std::size_t n, httplib::DataSink& sink) {
          const auto piece = body->read(first + offset, std::min<std::size_t>(n, 8u << 20));
          return !piece.empty() && sink.write(piece.data(), piece.size());
        });
  }
}

void ObjectHandlers::put(ServiceCall& c) {
  // S3-style clients name the source in their own header, in the same form.
  for (const char* header : {"x-vok-copy-source", "x-amz-copy-source"}) {
    const std::string source = c.rawHeader(header);
    if (!source.empty()) return copy(c, source);
  }
  const auto expected = c.uploadSize();
  if (!expected) return;
  auto sink = store_.newBody(*expected);
  if (!c.receiveBody(sink.get(), c.maxBodyBytes)) return;
  const std::string digest = c.conn.bodyMd5();
  if (!c.contentMd5Matches(digest)) return;
  ObjectInfo info;
  info.contentType = c.rawHeader("Content-Type");
  info.meta = c.userMetadata();
  info.etag = "\"" + digest + "\"";
  info.lastModified = clock_.now();
  store_.commit(c.target.bucket, c.target.key, std::move(sink), info);
  c.res.set_header("ETag", info.etag);
}

void ObjectHandlers::copy(ServiceCall& c, const std::string& source) {
  if (!c.drainBody()) return;
  const auto slash = source.find('/', 1);
  if (source.size() < 4 || source[0] != '/' || slash == std::string::npos ||
      slash + 1 >= source.size()) {
    return c.sendError(400, "InvalidArgument", "The copy source must be /bucket/key.");
  }
  const std::string bucket = source.substr(1, slash - 1);
  // Encoded as a path is, and decoded once the same way.
  const std::string key = percentDecode(source.substr(slash + 1));
  const auto access = buckets_.accessOf(bucket);
  if (!access) return c.sendError(404, "NoSuchBucket", "The source bucket does not exist.");
  if (auth_.enabled() && !c.authenticated && *access == BucketAccess::Private) {
    return c.sendError(403, "AccessDenied", "Access Denied");
  }
  const auto record = store_.find(bucket, key);
  if (!record) return c.sendError(404, "NoSuchKey", "The specified key does not exist.");
  ObjectInfo info = record->info;
  info.lastModified = clock_.now();
  store_.copy(*record, c.target.bucket, c.target.key, info);
  c.res.set_header("ETag", info.etag);
  c.res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CopyObjectResult><LastModified>" +
                        formatIsoDate(info.lastModified) + "</LastModified><ETag>" +
                        xmlEscape(info.etag) + "</ETag></CopyObjectResult>",
                    kXmlType);
}

void ObjectHandlers::remove(ServiceCall& c) {
  if (!c.drainBody()) return;
  store_.remove(c.target.bucket, c.target.key);
  c.res.status = 204;
}

void ObjectHandlers::list(ServiceCall& c) {
  if (!c.drainBody()) return;
  const RequestTarget& t = c.target;
  const bool v2 = t.has("list-type");
  if (v2 && t.param("list-type") != "2") {
    return c.sendError(400, "InvalidArgument", "list-type must be 2.");
  }
  std::string error;
  const auto q = ListingQuery::read(t, "max-keys", error);
  if (!q) return c.sendError(400, "InvalidArgument", error);
  // Where the page starts: after this key (or common prefix).
  std::string after = v2 ? t.param("start-after") : t.param("marker");
  if (v2 && t.has("continuation-token")) {
    // The token is the last name of the page before, in Base64: opaque to
    // clients, and with "+", "/" and "=" that a client must encode.
    const auto token = base64Decode(t.param("continuation-token"));
    if (!token || token->empty()) {
      return c.sendError(400, "InvalidArgument", "The continuation token provided is incorrect.");
    }
    after = *token;
  }
  const auto objects = store_.list(t.bucket, q->prefix);
  std::vector<std::string_view> names;
  names.reserve(objects.size());
  for (const auto& o : objects) names.emplace_back(o.key);
  const auto first = static_cast<std::size_t>(
      std::upper_bound(names.begin(), names.end(), std::string_view(after)) - names.begin());
  const auto page = ListingPage::of(names, first, q->prefix, q->delimiter, q->max, after);

  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
      xmlEscape(t.bucket) + "</Name>" + q->echo("MaxKeys");
  const std::string next = page.last(names);
  if (v2) {
    doc += "<KeyCount>" + std::to_string(page.items.size()) + "</KeyCount>";
    if (t.has("continuation-token")) {
      doc +=
          "<ContinuationToken>" + xmlEscape(t.param("continuation-token")) + "</ContinuationToken>";
    }
    if (page.truncated) {
      doc += "<NextContinuationToken>" + xmlEscape(base64Encode(next)) + "</NextContinuationToken>";
    }
    if (t.has("start-after"))
      doc += "<StartAfter>" + q->shown(t.param("start-after")) + "</StartAfter>";
  } else {
    doc += "<Marker>" + q->shown(t.param("marker")) + "</Marker>";
    if (page.truncated) doc += "<NextMarker>" + q->shown(next) + "</NextMarker>";
  }
  doc += std::string("<IsTruncated>") + (page.truncated ? "true" : "false") + "</IsTruncated>";
  std::string prefixes;
  for (const auto& item : page.items) {
    if (item.isPrefix) {
      prefixes +=
          "<CommonPrefixes><Prefix>" + q->shown(item.commonPrefix) + "</Prefix></CommonPrefixes>";
      continue;
    }
    const ObjectSummary& o = objects[item.index];
    doc += "<Contents><Key>" + q->shown(o.key) + "</Key><LastModified>" +
           formatIsoDate(o.lastModified) + "</LastModified><ETag>" + xmlEscape(o.etag) +
           "</ETag><Size>" + std::to_string(o.size) +
           "</Size><StorageClass>STANDARD</StorageClass></Contents>";
  }
  doc += prefixes + "</ListBucketResult>";
  c.res.set_content(doc, kXmlType);
}

}  // namespace vok::emulator
