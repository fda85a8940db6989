#include "emulator/Service.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "emulator/ConnectionStream.h"
#include "emulator/HTTPText.h"
#include "emulator/ReplyHeaders.h"
#include "emulator/RequestHead.h"
#include "emulator/XmlDocuments.h"

namespace vok::emulator {
namespace {

constexpr const char* kNotImplemented =
    "A header or query you provided implies functionality that is not implemented.";

}  // namespace

Service::Service(const EmulatorOptions& options, ObjectStore& store, FaultTable& faults)
    : options_(options),
      buckets_(options, clock_.now()),
      auth_(options.accessKeyId, options.secretAccessKey),
      v4_(auth_.enabled() ? std::optional<SignatureV4>(std::in_place, *options.accessKeyId,
                                                       *options.secretAccessKey, options.region)
                          : std::nullopt),
      faults_(faults),
      objects_(store, buckets_, auth_, clock_),
      multipart_(options, store, objects_, clock_),
      bucketCalls_(options, buckets_, store, multipart_.uploads(), clock_) {}

void Service::setBucketAccess(const std::string& bucket, BucketAccess access) {
  buckets_.set(bucket, access);
}

void Service::install(httplib::Server& server) {
  using HR = httplib::Server::HandlerResponse;
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (refuseFraming(req, res)) return HR::Handled;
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
      [this](const httplib::Request& req, httplib::Response& res) -> HR {
        if (hasRequestId(res)) return HR::Unhandled;
        auto* conn = ConnectionStream::current();
        const std::string id = conn ? conn->requestId() : std::string();
        std::string code = "InvalidRequest", message = "The request could not be read.";
        if (conn && conn->headTimedOut()) {
          res.status = 408;
          code = "RequestTimeout";
          message = "The request head did not arrive in time.";
        } else if (conn && conn->headOverflow()) {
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
        stampRequestId(res, id, options_.profile);
        // Said, so that a client never sends its next request into the close.
        res.set_header("Connection", "close");
        if (conn) conn->closeAfterReply();
        if (req.method != "HEAD") {
          res.set_content(errorDocument(code, message, req.target, id), kXmlType);
        }
        return HR::Handled;
      }));
  server.set_exception_handler([this](const httplib::Request& req, httplib::Response& res,
                                      std::exception_ptr) {
    auto* conn = ConnectionStream::current();
    const std::string id = conn ? conn->requestId() : std::string();
    res = httplib::Response();
    res.status = 500;
    stampRequestId(res, id, options_.profile);
    res.set_header("Connection", "close");
    if (conn) conn->closeAfterReply();
    if (req.method != "HEAD") {
      res.set_content(
          errorDocument("InternalError", "The emulator failed on this request.", req.target, id),
          kXmlType);
    }
  });
  server.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    auto* conn = ConnectionStream::current();
    if (conn && !hasRequestId(res)) stampRequestId(res, conn->requestId(), options_.profile);
    // A reply after which the connection ends says so.
    if (conn && conn->closeAfter() && !res.has_header("Connection")) {
      res.set_header("Connection", "close");
    }
  });
}

bool Service::refuseFraming(const httplib::Request& req, httplib::Response& res) {
  ConnectionStream& conn = *ConnectionStream::current();
  const auto error = RequestBody::checkFraming(RequestHead::parse(conn.head()).headers);
  if (!error) return false;
  // No body byte has been read; nothing after the head may run.
  conn.closeAfterReply();
  res.status = error->status;
  res.set_header("Connection", "close");
  stampRequestId(res, conn.requestId(), options_.profile);
  if (req.method != "HEAD") {
    res.set_content(errorDocument(error->code, error->message, req.target, conn.requestId()),
                    kXmlType);
  }
  return true;
}

void Service::handle(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* reader) {
  ConnectionStream& conn = *ConnectionStream::current();
  ServiceCall c(req, res, reader, conn, options_.maxBodyBytes);
  c.head = req.method == "HEAD";
  c.profile = options_.profile;
  res.status = 200;
  stampRequestId(res, conn.requestId(), options_.profile);
  if (faults_.intercept(c, [this](ServiceCall& call) { dispatch(call); })) return;
  dispatch(c);
}

void Service::dispatch(ServiceCall& c) {
  auto parsed = parseRequestTarget(c.req.get_header_value("Host"), c.req.target,
                                   options_.endpointHost, options_.profile);
  if (const auto* error = std::get_if<TargetError>(&parsed)) {
    c.target.resource = error->resource;
    return c.sendError(error->status, error->code, error->message);
  }
  c.target = std::move(std::get<RequestTarget>(parsed));
  if (c.s3()) return dispatchS3(c);
  const auto access = buckets_.accessOf(c.target.bucket);
  if (!access) return c.sendError(404, "NoSuchBucket", "The specified bucket does not exist.");
  if (!authorize(c, *access) || !expectPayloadHash(c)) return;
  buckets_.ensure(c.target.bucket, now());
  const std::string& m = c.req.method;
  if (c.target.key.empty()) {
    const QueryForm q = c.target.query;
    if (m == "GET" && (q == QueryForm::None || q == QueryForm::ListObjects)) {
      return objects_.list(c);
    }
    if (m == "GET" && q == QueryForm::Uploads) return multipart_.list(c);
    return c.sendError(400, "InvalidRequest", "The request needs an object key.");
  }
  objectCall(c);
}

void Service::objectCall(ServiceCall& c) {
  const std::string& m = c.req.method;
  const bool listing = c.target.query == QueryForm::ListObjects ||
                       (c.target.query == QueryForm::Uploads && c.target.params.size() > 1);
  if (listing) {
    return c.sendError(400, "InvalidArgument", "Unsupported query: " + c.target.rawQuery);
  }
  switch (c.target.query) {
    case QueryForm::None:
      if (m == "GET" || m == "HEAD") return objects_.get(c, m == "HEAD");
      if (m == "PUT") return objects_.put(c);
      if (m == "DELETE") return objects_.remove(c);
      break;
    case QueryForm::Uploads:
      if (m == "POST") return multipart_.initiate(c);
      break;
    case QueryForm::Part:
      if (m == "PUT") return multipart_.uploadPart(c);
      break;
    case QueryForm::UploadId:
      if (m == "POST") return multipart_.complete(c);
      if (m == "DELETE") return multipart_.abort(c);
      if (m == "GET" && c.s3()) return multipart_.listParts(c);
      break;
    // The forms below come under the S3 profile only.
    case QueryForm::ListParts:
      if (m == "GET") return multipart_.listParts(c);
      break;
    case QueryForm::Tagging:
      if (m == "GET") return objects_.tagging(c);
      return c.sendError(501, "NotImplemented", kNotImplemented);
    case QueryForm::ListObjects:
    case QueryForm::Location:
    case QueryForm::Delete:
    case QueryForm::Versioning:
    case QueryForm::Unknown:
      break;
  }
  c.res.set_header("Allow", "GET, HEAD, PUT, POST, DELETE");
  c.sendError(405, "MethodNotAllowed", "The method is not allowed against this resource.");
}

void Service::dispatchS3(ServiceCall& c) {
  const std::string& m = c.req.method;
  const RequestTarget& t = c.target;
  const QueryForm q = t.query;
  const auto notAllowed = [&] {
    c.res.set_header("Allow", "GET, HEAD, PUT, POST, DELETE");
    c.sendError(405, "MethodNotAllowed", "The method is not allowed against this resource.");
  };
  const auto notImplemented = [&] { c.sendError(501, "NotImplemented", kNotImplemented); };
  if (t.bucket.empty()) {
    // The service itself: a listing of buckets, and nothing else.
    if (!authorize(c, buckets_.defaultAccess()) || !expectPayloadHash(c)) return;
    if (m == "GET" && q == QueryForm::None) return bucketCalls_.list(c);
    return notAllowed();
  }
  // A bucket not made yet is authorised as one made now would be.
  const auto access = buckets_.accessOf(t.bucket);
  BucketAccess level = access.value_or(buckets_.defaultAccess());
  // An object made public-read by its canned ACL is read by anyone.
  const bool anonymousRead = (m == "GET" || m == "HEAD") && q == QueryForm::None &&
                             !c.req.has_header("Authorization") &&
                             t.querySignature == QuerySignature::None;
  if (level == BucketAccess::Private && anonymousRead && !t.key.empty() &&
      objects_.publicObject(t.bucket, t.key)) {
    level = BucketAccess::PublicRead;
  }
  if (!authorize(c, level) || !expectPayloadHash(c) || !c.expectChecksum()) {
    return;
  }
  if (t.key.empty() && q == QueryForm::None && m == "PUT") return bucketCalls_.create(c);
  if (!access) {
    return c.sendError(404, "NoSuchBucket", "The specified bucket does not exist.",
                       {{"BucketName", t.bucket}});
  }
  buckets_.ensure(t.bucket, now());
  if (t.key.empty()) {
    if (q == QueryForm::None) {
      if (m == "HEAD") return bucketCalls_.head(c);
      if (m == "DELETE") return bucketCalls_.remove(c);
    }
    if (m == "GET" && q == QueryForm::Location) return bucketCalls_.location(c);
    if (m == "GET" && (q == QueryForm::None || q == QueryForm::ListObjects)) {
      return objects_.list(c);
    }
    if (m == "GET" && q == QueryForm::Uploads) return multipart_.list(c);
    if (m == "POST" && q == QueryForm::Delete) return objects_.deleteMany(c);
    if (m == "GET" && q == QueryForm::Versioning) return bucketCalls_.versioning(c);
    if (m == "GET" && q == QueryForm::Tagging) {
      return c.sendError(404, "NoSuchTagSet", "The TagSet does not exist",
                         {{"BucketName", t.bucket}});
    }
    if (q == QueryForm::Versioning || q == QueryForm::Tagging) return notImplemented();
    if (q == QueryForm::Part || q == QueryForm::UploadId || q == QueryForm::ListParts) {
      return c.sendError(400, "InvalidRequest", "The request needs an object key.");
    }
    return notAllowed();
  }
  objectCall(c);
}

bool Service::authorize(ServiceCall& c, BucketAccess access) {
  if (!auth_.enabled()) return true;
  const RequestTarget& t = c.target;
  const bool hasHeader = c.req.has_header("Authorization");
  if (hasHeader && t.querySignature != QuerySignature::None) {
    c.sendError(400, "InvalidArgument",
                "Only one auth mechanism allowed; only the X-Amz-Algorithm query parameter, "
                "Signature query string parameter or the Authorization header should be "
                "specified");
    return false;
  }
  const std::string authorization = c.rawHeader("Authorization");
  Authenticator::Request r;
  r.method = c.req.method;
  r.contentMd5 = c.rawHeader("Content-Md5");
  r.contentType = c.rawHeader("Content-Type");
  r.headers = &c.headers;
  const SignatureV4::Request v4Request{c.req.method, c.rawTarget, &c.headers};
  Authenticator::Verdict v;
  if (hasHeader) {
    const bool v4 = authorization.rfind("AWS4-", 0) == 0;
    if (refuseScheme(c, v4)) return false;
    if (v4) {
      AwsChunkedDecoder::Signing seed;
      v = v4_->verifyHeader(authorization, v4Request, now(), &seed);
      if (v.ok) c.chunkSigning = std::move(seed);
    } else {
      r.resource = t.signedResource();
      v = auth_.verifyHeader(authorization, c.req.get_header_value("Date"), r, now());
    }
  } else if (t.querySignature == QuerySignature::V4) {
    if (refuseScheme(c, true)) return false;
    v = v4_->verifyQuery(v4Request, now());
  } else if (t.querySignature == QuerySignature::V2) {
    if (refuseScheme(c, false)) return false;
    r.resource = t.resource;
    const std::string id = t.authParams.count("AWSAccessKeyId") != 0
                               ? t.authParam("AWSAccessKeyId")
                               : t.authParam("VOKAccessKeyId");
    v = auth_.verifyPresigned(id, t.authParam("Expires"), t.authParam("Signature"), r, now());
  } else {
    const bool read = c.req.method == "GET" || c.req.method == "HEAD";
    if (access == BucketAccess::PublicReadWrite || (access == BucketAccess::PublicRead && read)) {
      return true;
    }
    c.sendError(403, "AccessDenied", "Access Denied");
    return false;
  }
  if (!v.ok) {
    logRefusal(c, v);
    c.sendError(v.status, v.code, v.message, v.details);
    return false;
  }
  c.authenticated = true;
  return true;
}

bool Service::refuseScheme(ServiceCall& c, bool v4) {
  const SignatureCheck allowed = options_.signatures;
  if (allowed == SignatureCheck::Any || (allowed == SignatureCheck::V4) == v4) return false;
  // S3 answers so where a region takes V4 only; the same answer serves the
  // other way round.
  const Authenticator::Verdict v{
      false,
      400,
      "InvalidRequest",
      v4 ? "The authorization mechanism you have provided is not supported. Please use the "
           "six-string form (VOK or AWS <AccessKeyId>:<Signature>)."
         : "The authorization mechanism you have provided is not supported. Please use "
           "AWS4-HMAC-SHA256.",
      {}};
  logRefusal(c, v);
  c.sendError(v.status, v.code, v.message);
  return true;
}

bool Service::expectPayloadHash(ServiceCall& c) {
  if (!c.req.has_header("x-amz-content-sha256")) return true;
  const std::string given = c.rawHeader("x-amz-content-sha256");
  if (given == SignatureV4::kUnsignedPayload) return true;
  if (given.rfind("STREAMING-", 0) == 0 && c.s3()) return expectAwsChunked(c, given);
  if (given.rfind("STREAMING-", 0) == 0) {
    c.sendError(501, "NotImplemented",
                "Bodies in aws-chunked encoding (x-amz-content-sha256: " + given +
                    ") are not implemented here; send the body's SHA-256 or UNSIGNED-PAYLOAD.");
    return false;
  }
  const bool hex = given.size() == 64 && std::all_of(given.begin(), given.end(), [](char ch) {
                     return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
                   });
  if (!hex) {
    c.sendError(400, "InvalidArgument",
                "x-amz-content-sha256 must be UNSIGNED-PAYLOAD, STREAMING-... or a valid sha256 "
                "value.");
    return false;
  }
  c.body.expectSha256(lowerAscii(given));
  return true;
}

bool Service::expectAwsChunked(ServiceCall& c, const std::string& payload) {
  const bool signedChunks = payload == kSignedChunks;
  if (!signedChunks && payload != kUnsignedTrailer) {
    c.sendError(501, "NotImplemented",
                "Bodies with x-amz-content-sha256: " + payload +
                    " are not implemented here; send STREAMING-AWS4-HMAC-SHA256-PAYLOAD, "
                    "STREAMING-UNSIGNED-PAYLOAD-TRAILER, UNSIGNED-PAYLOAD or the body's "
                    "SHA-256.");
    return false;
  }
  const auto decoded = parseUnsigned(c.rawHeader("x-amz-decoded-content-length"));
  if (!decoded) {
    c.sendError(411, "MissingContentLength",
                "You must provide the x-amz-decoded-content-length header.");
    return false;
  }
  if (signedChunks && auth_.enabled() && !c.chunkSigning) {
    // Only the header form of V4 seeds the chunks' signatures.
    c.sendError(400, "InvalidRequest",
                "STREAMING-AWS4-HMAC-SHA256-PAYLOAD needs a Signature V4 Authorization header.");
    return false;
  }
  c.body.decodeAwsChunked(signedChunks, c.chunkSigning, *decoded);
  return true;
}

void Service::logRefusal(const ServiceCall& c, const Authenticator::Verdict& v) const {
  if (!options_.verbose) return;
  // Neither the secret nor a signature the emulator computed is shown: the
  // canonical request and the string to sign are what a client compares.
  std::string text = "vok-emulator: " + c.req.method + " refused: " + v.code + ": " + v.message;
  for (const auto& [name, value] : v.details) {
    if (name == "CanonicalRequest" || name == "StringToSign") {
      text += "\n  " + name + ":\n    ";
      for (const char ch : value) text += ch == '\n' ? std::string("\n    ") : std::string(1, ch);
    }
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace vok::emulator
