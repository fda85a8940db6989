#include "emulator/MultipartHandlers.h"

#include <algorithm>
#include <memory>

#include "emulator/BucketHandlers.h"
#include "emulator/Checksum.h"
#include "emulator/ConnectionStream.h"
#include "emulator/HTTPText.h"
#include "emulator/ListingPage.h"
#include "emulator/ListingQuery.h"
#include "emulator/Md5.h"
#include "emulator/StoredBody.h"
#include "emulator/XmlDocuments.h"

namespace vok::emulator {
namespace {

constexpr std::uint64_t kMaxCompleteBody = 8u << 20;
constexpr std::uint64_t kMaxCopySize = 5ull << 30;

Md5::Digest digestOf(const std::string& hex) {
  Md5::Digest md5{};
  for (std::size_t i = 0; i < md5.size(); ++i) {
    md5[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return md5;
}

}  // namespace

void MultipartHandlers::initiate(ServiceCall& c) {
  if (!c.drainBody()) return;
  ObjectInfo info;
  info.contentType = c.rawHeader("Content-Type");
  info.meta = c.userMetadata();
  c.keepCannedAcl(info.meta);
  const std::string id =
      uploads_.create(c.target.bucket, c.target.key, std::move(info), clock_.now());
  c.res.set_content(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult><Bucket>" +
          xmlEscape(c.target.bucket) + "</Bucket><Key>" + xmlEscape(c.target.key) +
          "</Key><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>",
      kXmlType);
}

void MultipartHandlers::uploadPart(ServiceCall& c) {
  const std::string id = c.target.param("uploadId");
  const auto number = parseUnsigned(c.target.param("partNumber"));
  if (!number || *number < 1 || *number > 10000) {
    return c.sendError(400, "InvalidArgument", "partNumber must be between 1 and 10000.");
  }
  if (!uploads_.exists(id, c.target.bucket, c.target.key)) {
    return c.sendError(404, "NoSuchUpload", "The specified upload does not exist.");
  }
  if (c.s3()) {
    const std::string source = c.rawHeader("x-amz-copy-source");
    if (!source.empty()) return copyPart(c, id, static_cast<int>(*number), source);
  }
  const auto expected = c.uploadSize();
  if (!expected) return;
  auto sink = uploads_.newPartBody(*expected);
  if (!c.receiveBody(sink.get(), c.maxBodyBytes)) return;
  const std::string hex = c.body.md5Hex();
  if (!c.contentMd5Matches(hex)) return;
  std::map<std::string, std::string> checksums;
  if (!c.checksumMatches(checksums)) return;
  if (uploads_.putPart(id, c.target.bucket, c.target.key, static_cast<int>(*number),
                       std::move(sink), digestOf(hex), checksums,
                       clock_.now()) != MultipartUploads::Outcome::Ok) {
    return c.sendError(404, "NoSuchUpload", "The specified upload does not exist.");
  }
  c.res.set_header("ETag", "\"" + hex + "\"");
  for (const auto& [k, v] : checksums) c.res.set_header(k, v);
}

void MultipartHandlers::copyPart(ServiceCall& c, const std::string& id, int number,
                                 const std::string& source) {
  if (!c.drainBody()) return;
  const auto record = objects_.copySource(c, source);
  if (!record) return;
  const std::uint64_t size = record->body->size();
  std::uint64_t first = 0, length = size;
  if (c.req.has_header("x-amz-copy-source-range")) {
    // "bytes=FIRST-LAST", both given and within the source.
    const std::string range = c.rawHeader("x-amz-copy-source-range");
    const auto dash = range.find('-');
    const auto a = range.rfind("bytes=", 0) == 0 && dash != std::string::npos
                       ? parseUnsigned(std::string_view(range).substr(6, dash - 6))
                       : std::nullopt;
    const auto b = a ? parseUnsigned(std::string_view(range).substr(dash + 1)) : std::nullopt;
    if (!a || !b || *b < *a || *b >= size) {
      return c.sendError(
          400, "InvalidArgument",
          "Range specified is not valid for source object of size: " + std::to_string(size));
    }
    first = *a;
    length = *b - *a + 1;
  }
  if (length > kMaxCopySize) {
    return c.sendError(400, "InvalidRequest",
                       "The specified copy source is larger than the maximum allowable size for "
                       "a copy source: " +
                           std::to_string(kMaxCopySize));
  }
  if (!uploads_.exists(id, c.target.bucket, c.target.key)) {
    return c.sendError(404, "NoSuchUpload", "The specified upload does not exist.");
  }
  auto sink = uploads_.newPartBody(length);
  Md5 md5;
  for (std::uint64_t off = first; off < first + length;) {
    const auto piece = record->body->read(
        off, static_cast<std::size_t>(std::min<std::uint64_t>(first + length - off, 8u << 20)));
    if (piece.empty() || !sink->append(piece.data(), piece.size())) {
      return c.sendError(500, "InternalError", "The part could not be stored.");
    }
    md5.update(piece.data(), piece.size());
    off += piece.size();
  }
  const Md5::Digest digest = md5.finish();
  const SysSeconds now = clock_.now();
  if (uploads_.putPart(id, c.target.bucket, c.target.key, number, std::move(sink), digest, {},
                       now) != MultipartUploads::Outcome::Ok) {
    return c.sendError(404, "NoSuchUpload", "The specified upload does not exist.");
  }
  c.res.set_content(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CopyPartResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LastModified>" +
          formatIsoDate(now) + "</LastModified><ETag>\"" + toHex(digest) +
          "\"</ETag></CopyPartResult>",
      kXmlType);
}

void MultipartHandlers::listParts(ServiceCall& c) {
  if (!c.drainBody()) return;
  const RequestTarget& t = c.target;
  const std::string id = t.param("uploadId");
  std::size_t max = kMaxListingPage;
  if (t.has("max-parts")) {
    const auto n = parseUnsigned(t.param("max-parts"));
    if (!n) return c.sendError(400, "InvalidArgument", "max-parts must be a whole number.");
    max = static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxListingPage));
  }
  std::uint64_t marker = 0;
  if (t.has("part-number-marker")) {
    const auto n = parseUnsigned(t.param("part-number-marker"));
    if (!n) {
      return c.sendError(400, "InvalidArgument", "part-number-marker must be a whole number.");
    }
    marker = *n;
  }
  const auto parts = uploads_.parts(id, t.bucket, t.key);
  if (!parts) return c.sendError(404, "NoSuchUpload", "The specified upload does not exist.");
  const bool urlEncoded = t.param("encoding-type") == "url";
  std::string page;
  std::size_t shown = 0;
  bool truncated = false;
  int last = 0;
  for (const auto& p : *parts) {
    if (static_cast<std::uint64_t>(p.number) <= marker) continue;
    if (shown == max) {
      truncated = true;
      break;
    }
    ++shown;
    last = p.number;
    page += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><LastModified>" +
            formatIsoDate(p.modified) + "</LastModified><ETag>" + xmlEscape(p.etag) +
            "</ETag><Size>" + std::to_string(p.size) + "</Size>";
    for (const auto& k : checksumKinds()) {
      if (const auto it = p.checksums.find(k.header); it != p.checksums.end()) {
        page += std::string("<") + k.element + ">" + it->second + "</" + k.element + ">";
      }
    }
    page += "</Part>";
  }
  const std::string key = urlEncoded ? percentEncode(t.key) : t.key;
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListPartsResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>" +
      xmlEscape(t.bucket) + "</Bucket><Key>" + xmlEscape(key) + "</Key><UploadId>" + xmlEscape(id) +
      "</UploadId><Initiator><ID>" + kOwnerId + "</ID><DisplayName>" + kOwnerName +
      "</DisplayName></Initiator><Owner><ID>" + kOwnerId + "</ID><DisplayName>" + kOwnerName +
      "</DisplayName></Owner><StorageClass>STANDARD</StorageClass><PartNumberMarker>" +
      std::to_string(marker) + "</PartNumberMarker><NextPartNumberMarker>" + std::to_string(last) +
      "</NextPartNumberMarker><MaxParts>" + std::to_string(max) + "</MaxParts><IsTruncated>" +
      (truncated ? "true" : "false") + "</IsTruncated>";
  if (urlEncoded) doc += "<EncodingType>url</EncodingType>";
  doc += page + "</ListPartsResult>";
  c.res.set_content(doc, kXmlType);
}

void MultipartHandlers::complete(ServiceCall& c) {
  const std::string id = c.target.param("uploadId");
  const std::string& bucket = c.target.bucket;
  const std::string& key = c.target.key;
  BufferSink body(0);
  if (!c.receiveBody(&body, kMaxCompleteBody)) return;
  if (!uploads_.exists(id, bucket, key)) {
    return c.sendError(404, "NoSuchUpload", "The specified upload does not exist.");
  }
  const auto list = parseCompleteMultipartUpload(body.bytes().view());
  if (!list) {
    return c.sendError(400, "MalformedXML",
                       "The XML you provided was not well-formed or did not validate.");
  }
  MultipartUploads::Assembled assembled;
  if (c.s3() && list->empty()) {
    return c.sendError(400, "MalformedXML",
                       "The XML you provided was not well-formed or did not validate against our "
                       "published schema");
  }
  const std::uint64_t minPartSize = c.s3() ? options_.minPartSize : 0;
  switch (uploads_.complete(id, bucket, key, *list, assembled, minPartSize)) {
    case MultipartUploads::Outcome::EntityTooSmall:
      return c.sendError(400, "EntityTooSmall",
                         "Your proposed upload is smaller than the minimum allowed object size.",
                         {{"ProposedSize", std::to_string(assembled.tooSmallSize)},
                          {"MinSizeAllowed", std::to_string(minPartSize)},
                          {"PartNumber", std::to_string(assembled.tooSmallNumber)},
                          {"ETag", assembled.tooSmallEtag}});
    case MultipartUploads::Outcome::NoSuchUpload:
      return c.sendError(404, "NoSuchUpload", "The specified upload does not exist.");
    case MultipartUploads::Outcome::InvalidPart:
      return c.sendError(400, "InvalidPart",
                         "One or more of the specified parts could not be found or its ETag "
                         "did not match.");
    case MultipartUploads::Outcome::InvalidPartOrder:
      return c.sendError(400, "InvalidPartOrder", "The list of parts was not in ascending order.");
    case MultipartUploads::Outcome::Ok:
      break;
  }
  // The upload is closed; its stored parts go once the object is stored, or
  // once storing it has failed.
  struct Discard {
    MultipartUploads& uploads;
    const std::string& id;
    ~Discard() { uploads.discard(id); }
  } discard{uploads_, id};
  assembled.info.lastModified = clock_.now();
  const std::string etag = assembled.info.etag;
  if (store_.inMemory()) {
    store_.commitShared(bucket, key, std::make_shared<PartsBody>(std::move(assembled.parts)),
                        std::move(assembled.info));
  } else {
    std::uint64_t total = 0;
    for (const auto& p : assembled.parts) total += p->size();
    auto sink = store_.newBody(total);
    for (const auto& p : assembled.parts) {
      if (!sink->appendBody(*p)) {
        return c.sendError(500, "InternalError", "The object could not be stored.");
      }
    }
    store_.commit(bucket, key, std::move(sink), std::move(assembled.info));
  }
  c.res.set_content(
      "<?xml version=\"1.0\" "
      "encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult" +
          std::string(c.s3() ? " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"" : "") +
          "><Location>http://" + xmlEscape(bucket + "." + endpointHost_ + "/" + c.target.rawKey) +
          "</Location><Bucket>" + xmlEscape(bucket) + "</Bucket><Key>" + xmlEscape(key) +
          "</Key><ETag>" + xmlEscape(etag) + "</ETag></CompleteMultipartUploadResult>",
      kXmlType);
}

void MultipartHandlers::abort(ServiceCall& c) {
  if (!c.drainBody()) return;
  if (!uploads_.abort(c.target.param("uploadId"), c.target.bucket, c.target.key)) {
    return c.sendError(404, "NoSuchUpload", "The specified upload does not exist.");
  }
  c.res.status = 204;
}

void MultipartHandlers::list(ServiceCall& c) {
  if (!c.drainBody()) return;
  const RequestTarget& t = c.target;
  std::string error;
  const auto q = ListingQuery::read(t, "max-uploads", error);
  if (!q) return c.sendError(400, "InvalidArgument", error);
  const std::string keyMarker = t.param("key-marker");
  const std::string idMarker = t.param("upload-id-marker");
  const auto uploads = uploads_.list(t.bucket, q->prefix);
  std::vector<std::string_view> names;
  names.reserve(uploads.size());
  for (const auto& u : uploads) names.emplace_back(u.key);
  // After the key marker's uploads or, with an upload id marker too, after
  // that upload of the key marker (an id no longer open counts as none).
  auto first = static_cast<std::size_t>(
      std::upper_bound(names.begin(), names.end(), std::string_view(keyMarker)) - names.begin());
  if (!keyMarker.empty() && !idMarker.empty()) {
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      if (uploads[i].key == keyMarker && uploads[i].id == idMarker) first = i + 1;
    }
  }
  const auto page = ListingPage::of(names, first, q->prefix, q->delimiter, q->max, keyMarker);

  std::string nextKey, nextId;
  if (!page.items.empty()) {
    const auto& last = page.items.back();
    nextKey = last.isPrefix ? last.commonPrefix : uploads[last.index].key;
    if (!last.isPrefix) nextId = uploads[last.index].id;
  }
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListMultipartUploadsResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>" +
      xmlEscape(t.bucket) + "</Bucket><KeyMarker>" + q->shown(keyMarker) +
      "</KeyMarker><UploadIdMarker>" + xmlEscape(idMarker) + "</UploadIdMarker><NextKeyMarker>" +
      q->shown(nextKey) + "</NextKeyMarker><NextUploadIdMarker>" + xmlEscape(nextId) +
      "</NextUploadIdMarker>" + q->echo("MaxUploads") + "<IsTruncated>" +
      (page.truncated ? "true" : "false") + "</IsTruncated>";
  std::string prefixes;
  for (const auto& item : page.items) {
    if (item.isPrefix) {
      prefixes +=
          "<CommonPrefixes><Prefix>" + q->shown(item.commonPrefix) + "</Prefix></CommonPrefixes>";
      continue;
    }
    const auto& u = uploads[item.index];
    doc += "<Upload><Key>" + q->shown(u.key) + "</Key><UploadId>" + xmlEscape(u.id) +
           "</UploadId><StorageClass>STANDARD</StorageClass><Initiated>" +
           formatIsoDate(u.initiated) + "</Initiated></Upload>";
  }
  doc += prefixes + "</ListMultipartUploadsResult>";
  c.res.set_content(doc, kXmlType);
}

}  // namespace vok::emulator
