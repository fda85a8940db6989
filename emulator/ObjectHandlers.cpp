#include "emulator/ObjectHandlers.h"

#include <algorithm>

#include "emulator/ConnectionStream.h"
#include "emulator/HTTPText.h"
#include "emulator/ListingPage.h"
#include "emulator/ListingQuery.h"
#include "emulator/Md5.h"
#include "emulator/Preconditions.h"
#include "emulator/XmlDocuments.h"

namespace vok::emulator {
namespace {

constexpr std::size_t kSmallBody = 64 * 1024;
constexpr std::uint64_t kMaxCopySize = 5ull << 30;
constexpr std::size_t kMaxDeleteKeys = 1000;
constexpr std::uint64_t kMaxDeleteBody = 4u << 20;

struct Range {
  // first and length count only for Part. Whole is also the result for a header that is ignored.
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
  // For 200 stored bytes, "bytes=-50" gives first 150 and length 50. "bytes=-500" is cut to 200
  // and gives the whole object, still as a Part.
  if (a.empty()) {  // the last N bytes
    const auto n = parseUnsigned(b);
    if (!n) return r;
    if (*n == 0 || size == 0) return {Range::Unsatisfiable, 0, 0};
    const std::uint64_t len = std::min(*n, size);
    return {Range::Part, size - len, len};
  }
  const auto first = parseUnsigned(a);
  // Without an end the range runs to the last byte: "bytes=100-" of 1000 bytes gives last 999 and
  // length 900. The test of size keeps size - 1 from wrapping for an empty object.
  const auto last =
      b.empty() ? std::optional<std::uint64_t>(size ? size - 1 : 0) : parseUnsigned(b);
  if (!first || !last || *last < *first) return r;
  if (*first >= size) return {Range::Unsatisfiable, 0, 0};
  // An end beyond the object is cut back: "bytes=900-1999" of 1000 bytes gives 999 - 900 + 1 =
  // 100. The line above has ruled out size 0, so size - 1 cannot wrap.
  return {Range::Part, *first, std::min(*last, size - 1) - *first + 1};
}

}  // namespace

void ObjectHandlers::get(ServiceCall& c, bool head) {
  if (!c.drainBody()) return;
  const auto record = store_.find(c.target.bucket, c.target.key);
  if (!record) {
    // S3 names the key it did not find.
    const std::vector<std::pair<std::string, std::string>> details = {{"Key", c.target.key}};
    return c.sendError(404, "NoSuchKey", "The specified key does not exist.",
                       c.s3() ? details : decltype(details){});
  }
  auto& res = c.res;
  const ObjectInfo& info = record->info;
  if (c.s3()) {
    const auto p = Precondition::judge(c, info.etag, info.lastModified, clock_.now(), false);
    if (p.outcome == Precondition::NotModified) {
      c.drainBody();
      res.status = 304;
      res.set_header("ETag", info.etag);
      res.set_header("Last-Modified", formatHTTPDate(info.lastModified));
      return;
    }
    if (p.outcome == Precondition::Failed) {
      return c.sendError(412, "PreconditionFailed",
                         "At least one of the pre-conditions you specified did not hold",
                         {{"Condition", p.condition}});
    }
  } else if (c.req.has_header("If-Match") &&
             !entityTagListHolds(c.rawHeader("If-Match"), info.etag, false)) {
    return c.sendError(412, "PreconditionFailed",
                       "At least one of the pre-conditions you specified did not hold");
  }
  const std::string type = info.contentType.empty() ? kDefaultContentType : info.contentType;
  res.set_header("ETag", info.etag);
  res.set_header("Last-Modified", formatHTTPDate(info.lastModified));
  res.set_header("Accept-Ranges", "bytes");
  const bool withChecksums = c.s3() &&
                             lowerAscii(c.rawHeader("x-amz-checksum-mode")) == "enabled" &&
                             !c.req.has_header("Range");
  for (const auto& [k, v] : info.meta) {
    // Stored checksums are shown only when asked for, and only of the whole.
    if (k.rfind("x-amz-checksum-", 0) == 0 && !withChecksums) continue;
    if (k == kObjectAcl) continue;
    res.set_header(k, v);
  }
  const std::uint64_t size = record->body->size();
  Range range;
  // S3 answers a ranged HEAD as it would the GET, without the bytes.
  if ((!head || c.s3()) && c.req.has_header("Range")) {
    range = parseRange(c.req.get_header_value("Range"), size);
  }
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
    if (c.s3() && std::string_view(header) == "x-vok-copy-source") continue;
    const std::string source = c.rawHeader(header);
    if (!source.empty()) return copy(c, source);
  }
  const auto expected = c.uploadSize();
  if (!expected) return;
  auto sink = store_.newBody(*expected);
  if (!c.receiveBody(sink.get(), c.maxBodyBytes)) return;
  const std::string digest = c.body.md5Hex();
  if (!c.contentMd5Matches(digest)) return;
  ObjectInfo info;
  info.contentType = c.rawHeader("Content-Type");
  info.meta = c.userMetadata();
  c.keepCannedAcl(info.meta);
  if (!c.checksumMatches(info.meta)) return;
  info.etag = "\"" + digest + "\"";
  info.lastModified = clock_.now();
  store_.commit(c.target.bucket, c.target.key, std::move(sink), info);
  c.res.set_header("ETag", info.etag);
  for (const auto& [k, v] : info.meta) {
    if (k.rfind("x-amz-checksum-", 0) == 0) c.res.set_header(k, v);
  }
}

std::optional<StoredRecord> ObjectHandlers::copySource(ServiceCall& c,
                                                       const std::string& sent) const {
  std::string source = sent;
  std::string bucket, key;
  if (c.s3()) {
    // S3's clients send "BUCKET/KEY" or "/BUCKET/KEY", encoded, perhaps
    // with ?versionId= (there is one version of each object here).
    if (const auto q = source.find('?'); q != std::string::npos) {
      if (source.compare(q + 1, 10, "versionId=") != 0) {
        c.sendError(400, "InvalidArgument", "Invalid copy source: " + sent);
        return std::nullopt;
      }
      source.resize(q);
    }
    source = percentDecode(source);
    if (!source.empty() && source[0] == '/') source.erase(0, 1);
    const auto slash = source.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= source.size()) {
      c.sendError(400, "InvalidArgument",
                  "Copy Source must mention the source bucket and key: "
                  "sourcebucket/sourcekey");
      return std::nullopt;
    }
    bucket = source.substr(0, slash);
    key = source.substr(slash + 1);
  } else {
    const auto slash = source.find('/', 1);
    if (source.size() < 4 || source[0] != '/' || slash == std::string::npos ||
        slash + 1 >= source.size()) {
      c.sendError(400, "InvalidArgument", "The copy source must be /bucket/key.");
      return std::nullopt;
    }
    bucket = source.substr(1, slash - 1);
    // Encoded as a path is, and decoded once the same way.
    key = percentDecode(source.substr(slash + 1));
  }
  const auto access = buckets_.accessOf(bucket);
  if (!access) {
    c.sendError(404, "NoSuchBucket", "The source bucket does not exist.");
    return std::nullopt;
  }
  if (auth_.enabled() && !c.authenticated && *access == BucketAccess::Private) {
    c.sendError(403, "AccessDenied", "Access Denied");
    return std::nullopt;
  }
  auto record = store_.find(bucket, key);
  if (!record) {
    const std::vector<std::pair<std::string, std::string>> details = {{"Key", key}};
    c.sendError(404, "NoSuchKey", "The specified key does not exist.",
                c.s3() ? details : decltype(details){});
    return std::nullopt;
  }
  if (c.s3()) {
    const auto p =
        Precondition::judge(c, record->info.etag, record->info.lastModified, clock_.now(), true);
    if (p.outcome != Precondition::Proceed) {
      c.sendError(412, "PreconditionFailed",
                  "At least one of the pre-conditions you specified did not hold",
                  {{"Condition", p.condition}});
      return std::nullopt;
    }
  }
  c.copiedFrom = {bucket, key};
  return record;
}

void ObjectHandlers::copy(ServiceCall& c, const std::string& source) {
  if (!c.drainBody()) return;
  const auto record = copySource(c, source);
  if (!record) return;
  ObjectInfo info = record->info;
  if (c.s3()) {
    const std::string directive = c.rawHeader("x-amz-metadata-directive");
    const bool replace = directive == "REPLACE";
    if (!directive.empty() && !replace && directive != "COPY") {
      return c.sendError(
          400, "InvalidArgument", "Unknown metadata directive.",
          {{"ArgumentName", "x-amz-metadata-directive"}, {"ArgumentValue", directive}});
    }
    if (!replace && c.copiedFrom == std::make_pair(c.target.bucket, c.target.key)) {
      return c.sendError(400, "InvalidRequest",
                         "This copy request is illegal because it is trying to copy an object "
                         "to itself without changing the object's metadata, storage class, "
                         "website redirect location or encryption attributes.");
    }
    if (record->body->size() > kMaxCopySize) {
      return c.sendError(400, "InvalidRequest",
                         "The specified copy source is larger than the maximum allowable size "
                         "for a copy source: " +
                             std::to_string(kMaxCopySize));
    }
    if (replace) {
      // The new metadata, but the object's own checksums stay with its bytes.
      std::map<std::string, std::string> meta = c.userMetadata();
      for (const auto& [k, v] : info.meta) {
        if (k.rfind("x-amz-checksum-", 0) == 0) meta[k] = v;
      }
      info.meta = std::move(meta);
      info.contentType = c.rawHeader("Content-Type");
    }
    // A copy's ACL is the copy request's, never the source's.
    c.keepCannedAcl(info.meta);
  }
  info.lastModified = clock_.now();
  store_.copy(*record, c.target.bucket, c.target.key, info);
  c.res.set_header("ETag", info.etag);
  c.res.set_content(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CopyObjectResult") +
                        (c.s3() ? " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"" : "") +
                        "><LastModified>" + formatIsoDate(info.lastModified) +
                        "</LastModified><ETag>" + xmlEscape(info.etag) +
                        "</ETag></CopyObjectResult>",
                    kXmlType);
}

bool ObjectHandlers::publicObject(const std::string& bucket, const std::string& key) const {
  const auto record = store_.find(bucket, key);
  if (!record) return false;
  const auto it = record->info.meta.find(kObjectAcl);
  return it != record->info.meta.end();
}

void ObjectHandlers::tagging(ServiceCall& c) {
  if (!c.drainBody()) return;
  if (!store_.find(c.target.bucket, c.target.key)) {
    return c.sendError(404, "NoSuchKey", "The specified key does not exist.",
                       {{"Key", c.target.key}});
  }
  c.res.set_content(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Tagging "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><TagSet></TagSet></Tagging>",
      kXmlType);
}

void ObjectHandlers::deleteMany(ServiceCall& c) {
  // S3 insists on an integrity check of the list of keys.
  bool checked = c.req.has_header("Content-Md5") || c.checksumKind != nullptr;
  if (!checked) {
    return c.sendError(400, "InvalidRequest",
                       "Missing required header for this request: Content-MD5");
  }
  BufferSink body(0);
  if (!c.receiveBody(&body, kMaxDeleteBody)) return;
  if (!c.contentMd5Matches(c.body.md5Hex())) return;
  std::map<std::string, std::string> ignored;
  if (!c.checksumMatches(ignored)) return;
  const auto tree = parseXmlTree(body.bytes().view());
  const auto malformed = [&] {
    c.sendError(400, "MalformedXML",
                "The XML you provided was not well-formed or did not validate against our "
                "published schema");
  };
  if (!tree || tree->name != "Delete") return malformed();
  bool quiet = false;
  std::vector<std::string> keys;
  for (const auto& e : tree->children) {
    if (e.name == "Quiet") {
      quiet = e.text == "true";
    } else if (e.name == "Object") {
      const XmlElement* key = e.child("Key");
      if (key == nullptr) return malformed();
      keys.push_back(key->text);
    } else {
      return malformed();
    }
  }
  if (keys.empty() || keys.size() > kMaxDeleteKeys) return malformed();
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeleteResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& key : keys) {
    if (key.empty()) {
      doc +=
          "<Error><Key></Key><Code>InvalidArgument</Code><Message>The key must not be "
          "empty.</Message></Error>";
      continue;
    }
    // A key that is not there counts as deleted, as for a single delete.
    store_.remove(c.target.bucket, key);
    if (!quiet) doc += "<Deleted><Key>" + xmlEscape(key) + "</Key></Deleted>";
  }
  doc += "</DeleteResult>";
  c.res.set_content(doc, kXmlType);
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
