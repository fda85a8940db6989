#include "emulator/Service.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <stdexcept>

#include "emulator/BackgroundMd5.h"
#include "emulator/ConnectionStream.h"
#include "emulator/Md5.h"
#include "emulator/RequestHead.h"
#include "emulator/XmlDocuments.h"

namespace vok::emulator {
namespace {

constexpr std::size_t kSmallBody = 64 * 1024;
constexpr std::uint64_t kMaxCompleteBody = 8u << 20;
constexpr const char* kXml = "application/xml";
constexpr const char* kDefaultType = "application/octet-stream";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

bool iequalsSuffix(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == lower(suffix);
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view s) {
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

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
  const auto last = b.empty() ? std::optional<std::uint64_t>(size ? size - 1 : 0) : parseUnsigned(b);
  if (!first || !last || *last < *first) return r;
  if (*first >= size) return {Range::Unsatisfiable, 0, 0};
  return {Range::Part, *first, std::min(*last, size - 1) - *first + 1};
}

}  // namespace

struct Service::Call {
  Call(const httplib::Request& r, httplib::Response& s, const httplib::ContentReader* rd,
       ConnectionStream& cn)
      : req(r), res(s), reader(rd), conn(cn), headers(RequestHead::parse(cn.head()).headers) {}
  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* reader;
  ConnectionStream& conn;
  HeaderList headers;
  bool head = false;
  bool bodyDone = false;
  std::string bucket, key, rawQuery, resource;
  bool hasQuery = false;
  Query query = Query::None;
  std::map<std::string, std::string> params;
  bool authenticated = false;
};

Service::Service(const EmulatorOptions& options, ObjectStore& store, FaultTable& faults)
    : options_(options),
      store_(store),
      faults_(faults),
      uploads_(options.dataDir ? std::optional<std::filesystem::path>(*options.dataDir)
                               : std::nullopt),
      auth_(options.accessKeyId, options.secretAccessKey),
      buckets_(options.buckets) {}

SysSeconds Service::now() const {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
         std::chrono::seconds(clockOffset_.load());
}

void Service::setBucketAccess(const std::string& bucket, BucketAccess access) {
  std::lock_guard lock(bucketsMutex_);
  buckets_[bucket] = access;
}

std::optional<BucketAccess> Service::accessOf(const std::string& bucket) const {
  std::lock_guard lock(bucketsMutex_);
  const auto it = buckets_.find(bucket);
  if (it != buckets_.end()) return it->second;
  if (options_.createBucketsOnFirstUse) return options_.defaultAccess;
  return std::nullopt;
}

void Service::ensureBucket(const std::string& bucket) {
  std::lock_guard lock(bucketsMutex_);
  buckets_.emplace(bucket, options_.defaultAccess);
}

void Service::install(httplib::Server& server) {
  using HR = httplib::Server::HandlerResponse;
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    static const std::set<std::string> withBody = {"PUT", "POST", "DELETE", "PATCH"};
    if (withBody.count(req.method) != 0) return HR::Unhandled;
    handle(req, res, nullptr);
    return HR::Handled;
  });
  const std::string any = "[\\s\\S]*";
  auto reading = [this](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) { handle(req, res, &reader); };
  server.Put(any, reading);
  server.Post(any, reading);
  server.Delete(any, reading);
  server.Patch(any, reading);

  // Errors that cpp-httplib answers itself (bad request line or head, bad
  // range syntax) get the same error document as ours.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& req, httplib::Response& res) -> HR {
    if (res.has_header("x-vok-request-id")) return HR::Unhandled;
    auto* conn = ConnectionStream::current();
    const std::string id = conn ? conn->requestId() : std::string();
    std::string code = "InvalidRequest", message = "The request could not be read.";
    if (conn && conn->headOverflow()) {
      res.status = 431;
      code = "RequestHeaderSectionTooLarge";
      message = "The request head is too large.";
    } else if (res.status == 400) {
      code = "BadRequest";
      message = "Malformed request line or header.";
    } else if (res.status == 414) {
      code = "RequestURITooLong";
      message = "The request target is too long.";
    } else if (res.status == 416) {
      code = "InvalidRange";
      message = "The Range header is malformed.";
    } else if (res.status == 413) {
      code = "EntityTooLarge";
      message = "The request body is too large.";
    }
    res.set_header("x-vok-request-id", id);
    if (conn) conn->closeAfterReply();
    if (req.method != "HEAD") {
      res.set_content(errorDocument(code, message, req.target, id), kXml);
    }
    return HR::Handled;
  }));
  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        auto* conn = ConnectionStream::current();
        const std::string id = conn ? conn->requestId() : std::string();
        res = httplib::Response();
        res.status = 500;
        res.set_header("x-vok-request-id", id);
        if (conn) conn->closeAfterReply();
        if (req.method != "HEAD") {
          res.set_content(errorDocument("InternalError", "The emulator failed on this request.",
                                        req.target, id),
                          kXml);
        }
      });
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    auto* conn = ConnectionStream::current();
    if (conn && !res.has_header("x-vok-request-id")) {
      res.set_header("x-vok-request-id", conn->requestId());
    }
  });
}

void Service::sendError(Call& c, int status, const std::string& code, const std::string& message) {
  drainBody(c);
  c.res.status = status;
  c.res.body.clear();
  if (!c.head) c.res.set_content(errorDocument(code, message, c.resource.empty() ? c.req.target : c.resource,
                                               c.conn.requestId()),
                                 kXml);
}

bool Service::receiveBody(Call& c, BodySink* sink, std::uint64_t limit) {
  c.bodyDone = true;
  const bool chunked =
      lower(c.req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
  const bool hasLength = c.req.has_header("Content-Length");
  if (c.reader == nullptr || (!chunked && !hasLength)) return true;
  if (hasLength && !chunked) {
    const auto length = parseUnsigned(c.req.get_header_value("Content-Length"));
    if (!length) {
      c.conn.closeAfterReply();
      sendError(c, 400, "InvalidArgument", "Content-Length is not a number.");
      return false;
    }
    if (*length > limit) {
      c.conn.closeAfterReply();
      sendError(c, 400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size.");
      return false;
    }
  }
  Md5 md5;
  std::uint64_t total = 0;
  bool tooLarge = false, storeFailed = false;
  bool ok;
  if (hasLength && !chunked) {
    // Read past cpp-httplib's small pieces, hashing a large in-memory body
    // on the side while it arrives.
    const std::uint64_t length = *parseUnsigned(c.req.get_header_value("Content-Length"));
    auto* buffer = dynamic_cast<BufferSink*>(sink);
    std::optional<BackgroundMd5> background;
    if (buffer != nullptr && length >= (4u << 20) && buffer->size() == 0 &&
        buffer->bytes().capacity() >= length) {
      background.emplace(buffer->bytes().data());
    }
    ok = c.conn.readBody(length, [&](const char* data, std::size_t n) {
      total += n;
      if (sink != nullptr && !sink->append(data, n)) {
        storeFailed = true;
        return false;
      }
      if (background) {
        background->advance(buffer->bytes().size());
      } else {
        md5.update(data, n);
      }
      return true;
    });
    if (background) {
      c.conn.setRequestBody(total, toHex(background->finish()));
    } else {
      c.conn.setRequestBody(total, toHex(md5.finish()));
    }
  } else {
    ok = (*c.reader)([&](const char* data, std::size_t n) {
      total += n;
      if (total > limit) {
        tooLarge = true;
        return false;
      }
      md5.update(data, n);
      if (sink != nullptr && !sink->append(data, n)) {
        storeFailed = true;
        return false;
      }
      return true;
    });
    c.conn.setRequestBody(total, toHex(md5.finish()));
  }
  if (ok) return true;
  c.conn.closeAfterReply();
  if (tooLarge) {
    sendError(c, 400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size.");
  } else if (storeFailed) {
    sendError(c, 500, "InternalError", "The body could not be stored.");
  } else {
    sendError(c, 400, "IncompleteBody", "The request body ended early.");
  }
  return false;
}

void Service::drainBody(Call& c) {
  if (c.bodyDone) return;
  if (c.reader == nullptr) {
    c.bodyDone = true;
    // A body on GET or HEAD is never read; the connection cannot go on.
    if (c.req.has_header("Content-Length") || c.req.has_header("Transfer-Encoding")) {
      c.conn.closeAfterReply();
    }
    return;
  }
  receiveBody(c, nullptr, options_.maxBodyBytes);
}

void Service::handle(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* reader) {
  ConnectionStream& conn = *ConnectionStream::current();
  Call c(req, res, reader, conn);
  c.head = req.method == "HEAD";
  res.status = 200;
  res.set_header("x-vok-request-id", conn.requestId());
  if (auto fault = faults_.take(req.method, req.target)) {
    if (applyFault(c, *fault)) return;
  }
  dispatch(c);
}

bool Service::applyFault(Call& c, const Fault& f) {
  switch (f.kind) {
    case FaultKind::ErrorStatus:
      sendError(c, f.status, f.errorCode, "Injected fault.");
      return true;
    case FaultKind::ResetBeforeReply:
      drainBody(c);
      c.conn.reset();
      return true;
    case FaultKind::ResetAfterBytes:
      c.conn.resetAfterBodyBytes(f.afterBytes);
      return false;
    case FaultKind::StallAfterBytes:
      c.conn.resetAfterBodyBytes(f.afterBytes, f.delay);
      return false;
    case FaultKind::Delay:
      dispatch(c);
      // The reply is written once the handler returns; a client that left
      // meanwhile gets nothing.
      if (!c.conn.pause(f.delay)) c.conn.reset();
      return true;
    case FaultKind::Stall:
      drainBody(c);
      c.conn.pause(f.delay);
      c.conn.closeAfterReply();
      c.conn.writeRaw({});
      return true;
    case FaultKind::Scripted: {
      drainBody(c);
      const ScriptedReply& s = f.scripted;
      if (s.raw) {
        c.conn.writeRaw(*s.raw);
        return true;
      }
      std::string out = "HTTP/1.1 " + std::to_string(s.status) + " " +
                        reasonPhrase(s.status) + "\r\n";
      for (const auto& [k, v] : s.headers) out += k + ": " + v + "\r\n";
      if (s.oversizedHeader) out += "X-Oversized: " + std::string(1u << 20, 'a') + "\r\n";
      if (s.chunked) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        if (!s.body.empty()) {
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", s.body.size());
          out += size + s.body + "\r\n";
        }
        out += "0\r\n\r\n";
      } else {
        out += "Content-Length: " + std::to_string(s.body.size()) + "\r\n\r\n" + s.body;
      }
      c.conn.writeRaw(out);
      return true;
    }
  }
  return false;
}

void Service::dispatch(Call& c) {
  // Addressing: bucket.endpoint-host[:port]/key
  std::string host = c.req.get_header_value("Host");
  if (const auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  const std::string suffix = "." + options_.endpointHost;
  if (!iequalsSuffix(host, suffix) || host.size() == suffix.size()) {
    sendError(c, 400, "InvalidHost", "The Host header must be a bucket name followed by ." +
                                         options_.endpointHost + ".");
    return;
  }
  c.bucket = host.substr(0, host.size() - suffix.size());
  if (!std::all_of(c.bucket.begin(), c.bucket.end(), [](unsigned char ch) {
        return std::isalnum(ch) || ch == '-' || ch == '_';
      })) {
    sendError(c, 400, "InvalidBucketName", "The bucket name is not valid.");
    return;
  }
  const std::string& target = c.req.target;
  if (target.empty() || target[0] != '/') {
    sendError(c, 400, "InvalidURI", "The request target must start with /.");
    return;
  }
  const auto qpos = target.find('?');
  c.hasQuery = qpos != std::string::npos;
  c.key = target.substr(1, c.hasQuery ? qpos - 1 : std::string::npos);
  c.rawQuery = c.hasQuery ? target.substr(qpos + 1) : std::string();
  c.resource = "/" + c.bucket + "/" + c.key;

  // Query forms
  std::set<std::string> names;
  bool duplicate = false;
  for (std::size_t pos = 0; !c.rawQuery.empty() && pos <= c.rawQuery.size();) {
    auto amp = c.rawQuery.find('&', pos);
    if (amp == std::string::npos) amp = c.rawQuery.size();
    const std::string item = c.rawQuery.substr(pos, amp - pos);
    const auto eq = item.find('=');
    const std::string name = item.substr(0, eq);
    duplicate |= !names.insert(name).second;
    c.params[name] = eq == std::string::npos ? std::string() : percentDecode(item.substr(eq + 1));
    pos = amp + 1;
  }
  using Names = std::set<std::string>;
  if (duplicate) {
    c.query = Query::Unknown;
  } else if (names.empty()) {
    c.query = Query::None;
  } else if (names == Names{"uploads"} && c.params["uploads"].empty()) {
    c.query = Query::Uploads;
  } else if (names == Names{"partNumber", "uploadId"}) {
    c.query = Query::Part;
  } else if (names == Names{"uploadId"}) {
    c.query = Query::UploadId;
  } else if (names == Names{"VOKAccessKeyId", "Expires", "Signature"}) {
    c.query = Query::Presigned;
  } else {
    c.query = Query::Unknown;
  }
  if (c.query == Query::Unknown) {
    sendError(c, 400, "InvalidArgument", "Unsupported query: " + c.rawQuery);
    return;
  }
  if (!authorize(c)) return;
  ensureBucket(c.bucket);
  if (c.key.empty()) {
    sendError(c, 400, "InvalidRequest", "The request needs an object key.");
    return;
  }

  const std::string& m = c.req.method;
  switch (c.query) {
    case Query::None:
    case Query::Presigned:
      if (m == "GET" || m == "HEAD") return getObject(c, m == "HEAD");
      if (m == "PUT") return putObject(c);
      if (m == "DELETE") return deleteObject(c);
      break;
    case Query::Uploads:
      if (m == "POST") return initiateUpload(c);
      break;
    case Query::Part:
      if (m == "PUT") return uploadPart(c);
      break;
    case Query::UploadId:
      if (m == "POST") return completeUpload(c);
      if (m == "DELETE") return abortUpload(c);
      break;
    case Query::Unknown:
      break;
  }
  c.res.set_header("Allow", "GET, HEAD, PUT, POST, DELETE");
  sendError(c, 405, "MethodNotAllowed", "The method is not allowed against this resource.");
}

bool Service::authorize(Call& c) {
  const auto access = accessOf(c.bucket);
  if (!access) {
    sendError(c, 404, "NoSuchBucket", "The specified bucket does not exist.");
    return false;
  }
  if (!auth_.enabled()) return true;
  Authenticator::Request r;
  r.method = c.req.method;
  r.contentMd5 = c.req.get_header_value("Content-Md5");
  r.contentType = c.req.get_header_value("Content-Type");
  r.headers = &c.headers;
  Authenticator::Verdict v;
  if (c.req.has_header("Authorization")) {
    if (c.query == Query::Presigned) {
      sendError(c, 400, "InvalidArgument", "Use either an Authorization header or a signed URL.");
      return false;
    }
    r.resource = c.resource + (c.hasQuery ? "?" + c.rawQuery : std::string());
    v = auth_.verifyHeader(c.req.get_header_value("Authorization"),
                           c.req.get_header_value("Date"), r, now());
  } else if (c.query == Query::Presigned) {
    r.resource = c.resource;
    v = auth_.verifyPresigned(c.params["VOKAccessKeyId"], c.params["Expires"],
                              c.params["Signature"], r, now());
  } else {
    const bool read = c.req.method == "GET" || c.req.method == "HEAD";
    if (*access == BucketAccess::PublicReadWrite || (*access == BucketAccess::PublicRead && read)) {
      return true;
    }
    sendError(c, 403, "AccessDenied", "Access Denied");
    return false;
  }
  if (!v.ok) {
    sendError(c, 403, v.code, v.message);
    return false;
  }
  c.authenticated = true;
  return true;
}

void Service::getObject(Call& c, bool head) {
  drainBody(c);
  const auto record = store_.find(c.bucket, c.key);
  if (!record) return sendError(c, 404, "NoSuchKey", "The specified key does not exist.");
  auto& res = c.res;
  const ObjectInfo& info = record->info;
  const std::string type = info.contentType.empty() ? kDefaultType : info.contentType;
  res.set_header("ETag", info.etag);
  res.set_header("Last-Modified", formatHttpDate(info.lastModified));
  res.set_header("Accept-Ranges", "bytes");
  for (const auto& [k, v] : info.meta) res.set_header(k, v);
  const std::uint64_t size = record->body->size();
  Range range;
  if (!head && c.req.has_header("Range")) range = parseRange(c.req.get_header_value("Range"), size);
  if (range.kind == Range::Unsatisfiable) {
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return sendError(c, 416, "InvalidRange", "The requested range is not satisfiable.");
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

std::optional<std::uint64_t> Service::uploadSize(Call& c) {
  const bool chunked =
      lower(c.req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
  if (!chunked && !c.req.has_header("Content-Length")) {
    sendError(c, 411, "MissingContentLength", "You must provide the Content-Length header.");
    return std::nullopt;
  }
  const auto expected = parseUnsigned(c.req.get_header_value("Content-Length")).value_or(0);
  return expected <= options_.maxBodyBytes ? expected : 0;
}

bool Service::contentMd5Matches(Call& c, const std::string& hexDigest) {
  if (!c.req.has_header("Content-Md5")) return true;
  const auto given = base64Decode(c.req.get_header_value("Content-Md5"));
  if (!given || given->size() != 16) {
    sendError(c, 400, "InvalidDigest", "The Content-Md5 you specified is not valid.");
    return false;
  }
  if (toHex(reinterpret_cast<const unsigned char*>(given->data()), 16) != hexDigest) {
    sendError(c, 400, "BadDigest", "The Content-Md5 you specified did not match what we received.");
    return false;
  }
  return true;
}

void Service::putObject(Call& c) {
  const std::string source = c.req.get_header_value("x-vok-copy-source");
  if (!source.empty()) return copyObject(c, source);
  const auto expected = uploadSize(c);
  if (!expected) return;
  auto sink = store_.newBody(*expected);
  if (!receiveBody(c, sink.get(), options_.maxBodyBytes)) return;
  const std::string digest = c.conn.bodyMd5();
  if (!contentMd5Matches(c, digest)) return;
  ObjectInfo info;
  info.contentType = c.req.get_header_value("Content-Type");
  for (const auto& [name, value] : c.req.headers) {
    const std::string n = lower(name);
    if (n.rfind("x-vok-meta-", 0) == 0) info.meta[n] = value;
  }
  info.etag = "\"" + digest + "\"";
  info.lastModified = now();
  store_.commit(c.bucket, c.key, std::move(sink), info);
  c.res.set_header("ETag", info.etag);
}

void Service::copyObject(Call& c, const std::string& source) {
  drainBody(c);
  const auto slash = source.find('/', 1);
  if (source.size() < 4 || source[0] != '/' || slash == std::string::npos ||
      slash + 1 >= source.size()) {
    return sendError(c, 400, "InvalidArgument", "x-vok-copy-source must be /bucket/key.");
  }
  const std::string bucket = source.substr(1, slash - 1);
  const std::string key = source.substr(slash + 1);
  const auto access = accessOf(bucket);
  if (!access) return sendError(c, 404, "NoSuchBucket", "The source bucket does not exist.");
  if (auth_.enabled() && !c.authenticated && *access == BucketAccess::Private) {
    return sendError(c, 403, "AccessDenied", "Access Denied");
  }
  const auto record = store_.find(bucket, key);
  if (!record) return sendError(c, 404, "NoSuchKey", "The specified key does not exist.");
  ObjectInfo info = record->info;
  info.lastModified = now();
  store_.copy(*record, c.bucket, c.key, info);
  c.res.set_header("ETag", info.etag);
  c.res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CopyObjectResult><LastModified>" +
                        formatIsoDate(info.lastModified) + "</LastModified><ETag>" +
                        xmlEscape(info.etag) + "</ETag></CopyObjectResult>",
                    kXml);
}

void Service::deleteObject(Call& c) {
  drainBody(c);
  store_.remove(c.bucket, c.key);
  c.res.status = 204;
}

void Service::initiateUpload(Call& c) {
  drainBody(c);
  ObjectInfo info;
  info.contentType = c.req.get_header_value("Content-Type");
  for (const auto& [name, value] : c.req.headers) {
    const std::string n = lower(name);
    if (n.rfind("x-vok-meta-", 0) == 0) info.meta[n] = value;
  }
  const std::string id = uploads_.create(c.bucket, c.key, std::move(info));
  c.res.set_content(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult><Bucket>" +
          xmlEscape(c.bucket) + "</Bucket><Key>" + xmlEscape(c.key) + "</Key><UploadId>" + id +
          "</UploadId></InitiateMultipartUploadResult>",
      kXml);
}

void Service::uploadPart(Call& c) {
  const std::string& id = c.params["uploadId"];
  const auto number = parseUnsigned(c.params["partNumber"]);
  if (!number || *number < 1 || *number > 10000) {
    return sendError(c, 400, "InvalidArgument", "partNumber must be between 1 and 10000.");
  }
  if (!uploads_.exists(id, c.bucket, c.key)) {
    return sendError(c, 404, "NoSuchUpload", "The specified upload does not exist.");
  }
  const auto expected = uploadSize(c);
  if (!expected) return;
  auto sink = uploads_.newPartBody(*expected);
  if (!receiveBody(c, sink.get(), options_.maxBodyBytes)) return;
  const std::string hex = c.conn.bodyMd5();
  Md5::Digest md5{};
  for (std::size_t i = 0; i < md5.size(); ++i) {
    md5[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  if (!contentMd5Matches(c, hex)) return;
  if (uploads_.putPart(id, c.bucket, c.key, static_cast<int>(*number), std::move(sink), md5) !=
      MultipartUploads::Outcome::Ok) {
    return sendError(c, 404, "NoSuchUpload", "The specified upload does not exist.");
  }
  c.res.set_header("ETag", "\"" + hex + "\"");
}

void Service::completeUpload(Call& c) {
  const std::string& id = c.params["uploadId"];
  BufferSink body(0);
  if (!receiveBody(c, &body, kMaxCompleteBody)) return;
  if (!uploads_.exists(id, c.bucket, c.key)) {
    return sendError(c, 404, "NoSuchUpload", "The specified upload does not exist.");
  }
  const auto list = parseCompleteMultipartUpload(body.bytes().view());
  if (!list) {
    return sendError(c, 400, "MalformedXML",
                     "The XML you provided was not well-formed or did not validate.");
  }
  MultipartUploads::Assembled assembled;
  switch (uploads_.complete(id, c.bucket, c.key, *list, assembled)) {
    case MultipartUploads::Outcome::NoSuchUpload:
      return sendError(c, 404, "NoSuchUpload", "The specified upload does not exist.");
    case MultipartUploads::Outcome::InvalidPart:
      return sendError(c, 400, "InvalidPart",
                       "One or more of the specified parts could not be found or its ETag "
                       "did not match.");
    case MultipartUploads::Outcome::InvalidPartOrder:
      return sendError(c, 400, "InvalidPartOrder", "The list of parts was not in ascending order.");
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
  std::uint64_t total = 0;
  for (const auto& p : assembled.parts) total += p->size();
  auto sink = store_.newBody(total);
  for (const auto& p : assembled.parts) {
    for (std::uint64_t offset = 0; offset < p->size();) {
      const auto piece = p->read(offset, std::size_t{8} << 20);
      if (piece.empty() || !sink->append(piece.data(), piece.size())) {
        return sendError(c, 500, "InternalError", "The object could not be stored.");
      }
      offset += piece.size();
    }
  }
  assembled.info.lastModified = now();
  const std::string etag = assembled.info.etag;
  store_.commit(c.bucket, c.key, std::move(sink), std::move(assembled.info));
  c.res.set_content(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult><Location>http://" +
          xmlEscape(c.bucket + "." + options_.endpointHost + "/" + c.key) + "</Location><Bucket>" +
          xmlEscape(c.bucket) + "</Bucket><Key>" + xmlEscape(c.key) + "</Key><ETag>" +
          xmlEscape(etag) + "</ETag></CompleteMultipartUploadResult>",
      kXml);
}

void Service::abortUpload(Call& c) {
  drainBody(c);
  if (!uploads_.abort(c.params["uploadId"], c.bucket, c.key)) {
    return sendError(c, 404, "NoSuchUpload", "The specified upload does not exist.");
  }
  c.res.status = 204;
}

}  // namespace vok::emulator
