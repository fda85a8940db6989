/*
 * Connects the cpp-httplib server to the emulator's handlers. A request first passes the framing
 * check in the pre-routing hook, then goes through handle, where an injected fault may take it
 * over, to dispatch, which parses the target, authorises it and picks a handler by query form and
 * method. A ServiceCall carries the target, the authentication result and the reply along this
 * path. Errors raised by the library and exceptions are answered by separate hooks with the same
 * kind of error document. The hooks find the request id through ConnectionStream::current().
 */
#include "emulator/Service.h"

#include <set>

#include "emulator/ConnectionStream.h"
#include "emulator/HTTPText.h"
#include "emulator/RequestHead.h"
#include "emulator/XmlDocuments.h"

namespace vok::emulator {

// Members are built in the order the header declares them, not in the order of this list. The
// handlers receive clock_, buckets_ and auth_, so these must stay declared ahead of them. options_
// is a reference, so the options must outlive the service.
Service::Service(const EmulatorOptions& options, ObjectStore& store, FaultTable& faults)
    : options_(options),
      buckets_(options),
      auth_(options.accessKeyId, options.secretAccessKey),
      faults_(faults),
      objects_(store, buckets_, auth_, clock_),
      multipart_(
          store,
          options.dataDir ? std::optional<std::filesystem::path>(*options.dataDir) : std::nullopt,
          clock_, options.endpointHost) {}

void Service::setBucketAccess(const std::string& bucket, BucketAccess access) {
  buckets_.set(bucket, access);
}

void Service::install(httplib::Server& server) {
  using HR = httplib::Server::HandlerResponse;
  // This hook runs before the library routes the request or reads its body, so a refused request
  // goes no further. The lambdas capture this, so the service must live as long as the server may
  // call them.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (refuseFraming(req, res)) return HR::Handled;
    static const std::set<std::string> withBody = {"PUT", "POST", "DELETE", "PATCH"};
    // Unhandled passes these methods on to the routes below, where the library supplies a content
    // reader. Other methods are answered right here with a null reader.
    if (withBody.count(req.method) != 0) return HR::Unhandled;
    handle(req, res, nullptr);
    return HR::Handled;
  });
  // "." does not match a line break in this regex syntax, and a decoded path may contain one; this
  // class matches every character.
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
        // The library also calls this for error replies built by the service itself. Those already
        // carry the id and are left as they are.
        if (res.has_header("x-vok-request-id")) return HR::Unhandled;
        auto* conn = ConnectionStream::current();
        const std::string id = conn ? conn->requestId() : std::string();
        std::string code = "InvalidRequest", message = "The request could not be read.";
        // What the connection noticed goes first and replaces the library's status; the later
        // branches keep that status and only choose code and text.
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
        res.set_header("x-vok-request-id", id);
        // After a head that could not be read, the start of a next request on this connection may
        // be unknown.
        if (conn) conn->closeAfterReply();
        if (req.method != "HEAD") {
          res.set_content(errorDocument(code, message, req.target, id), kXmlType);
        }
        return HR::Handled;
      }));
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res,
                                  std::exception_ptr) {
    auto* conn = ConnectionStream::current();
    const std::string id = conn ? conn->requestId() : std::string();
    // Drops whatever the failed handler had already put into the reply, headers included. The
    // connection is closed afterwards because part of the body may still be unread.
    res = httplib::Response();
    res.status = 500;
    res.set_header("x-vok-request-id", id);
    if (conn) conn->closeAfterReply();
    if (req.method != "HEAD") {
      res.set_content(
          errorDocument("InternalError", "The emulator failed on this request.", req.target, id),
          kXmlType);
    }
  });
  // Adds the id to replies that have none yet, so that it is not set twice.
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    auto* conn = ConnectionStream::current();
    if (conn && !res.has_header("x-vok-request-id")) {
      res.set_header("x-vok-request-id", conn->requestId());
    }
  });
}

bool Service::refuseFraming(const httplib::Request& req, httplib::Response& res) {
  ConnectionStream& conn = *ConnectionStream::current();
  // Judges the headers parsed from the raw head rather than the library's own map, whose values
  // have been decoded. A current connection is required here, as it is in handle.
  const auto error = RequestBody::checkFraming(RequestHead::parse(conn.head()).headers);
  if (!error) return false;
  // No body byte has been read; nothing after the head may run.
  conn.closeAfterReply();
  res.status = error->status;
  res.set_header("Connection", "close");
  res.set_header("x-vok-request-id", conn.requestId());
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
  // Set before anything can fail, because sendError consults it to leave out the document for
  // HEAD.
  c.head = req.method == "HEAD";
  res.status = 200;
  // Besides informing the client, this header tells the error handler that the reply is the
  // service's own.
  res.set_header("x-vok-request-id", conn.requestId());
  // The callback lets the injector run the normal handling itself; when it returns true, dispatch
  // must not be run again here.
  if (faults_.intercept(c, [this](ServiceCall& call) { dispatch(call); })) return;
  dispatch(c);
}

void Service::dispatch(ServiceCall& c) {
  auto parsed =
      parseRequestTarget(c.req.get_header_value("Host"), c.req.target, options_.endpointHost);
  if (const auto* error = std::get_if<TargetError>(&parsed)) {
    // The target is still empty at this point. With an empty resource, sendError names the request
    // target as sent instead.
    c.target.resource = error->resource;
    return c.sendError(error->status, error->code, error->message);
  }
  c.target = std::move(std::get<RequestTarget>(parsed));
  const auto access = buckets_.accessOf(c.target.bucket);
  if (!access) return c.sendError(404, "NoSuchBucket", "The specified bucket does not exist.");
  // A false result means the error reply is already built. ensure comes after this check, so a
  // refused request never reaches it.
  if (!authorize(c, *access)) return;
  buckets_.ensure(c.target.bucket);
  const std::string& m = c.req.method;
  // Without a key the request addresses the bucket itself, and only GET with a listing query, or
  // with no query, is served.
  if (c.target.key.empty()) {
    const QueryForm q = c.target.query;
    if (m == "GET" && (q == QueryForm::None || q == QueryForm::ListObjects)) {
      return objects_.list(c);
    }
    if (m == "GET" && q == QueryForm::Uploads) return multipart_.list(c);
    return c.sendError(400, "InvalidRequest", "The request needs an object key.");
  }
  // "uploads&prefix=a" has two parameters and can only be a listing, which takes no key; plain
  // "uploads" has one and may start an upload with POST.
  const bool listing = c.target.query == QueryForm::ListObjects ||
                       (c.target.query == QueryForm::Uploads && c.target.params.size() > 1);
  if (listing) {
    return c.sendError(400, "InvalidArgument", "Unsupported query: " + c.target.rawQuery);
  }

  switch (c.target.query) {
    case QueryForm::None:
    case QueryForm::Presigned:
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
      break;
    // Both are answered before the switch: ListObjects by the listing check, Unknown as an error
    // from the parser.
    case QueryForm::ListObjects:
    case QueryForm::Unknown:
      break;
  }
  c.res.set_header("Allow", "GET, HEAD, PUT, POST, DELETE");
  c.sendError(405, "MethodNotAllowed", "The method is not allowed against this resource.");
}

// Returns false only after sending the error reply. authenticated is set only when a signature was
// verified, so it stays false with authentication disabled and for anonymous access to a public
// bucket.
bool Service::authorize(ServiceCall& c, BucketAccess access) {
  if (!auth_.enabled()) return true;
  const RequestTarget& t = c.target;
  Authenticator::Request r;
  r.method = c.req.method;
  r.contentMd5 = c.rawHeader("Content-Md5");
  r.contentType = c.rawHeader("Content-Type");
  r.headers = &c.headers;
  Authenticator::Verdict v;
  // Credentials that are present decide, even on a public bucket: a wrong signature gets 403 where
  // the same GET without one would pass.
  if (c.req.has_header("Authorization")) {
    if (t.query == QueryForm::Presigned) {
      c.sendError(400, "InvalidArgument", "Use either an Authorization header or a signed URL.");
      return false;
    }
    // A header signature covers the sub-resources too, so "/b/k?uploadId=7" is checked with its
    // query. The presigned form admits no sub-resources and uses the bare path.
    r.resource = t.signedResource();
    v = auth_.verifyHeader(c.req.get_header_value("Authorization"), c.req.get_header_value("Date"),
                           r, now());
  } else if (t.query == QueryForm::Presigned) {
    r.resource = t.resource;
    v = auth_.verifyPresigned(t.param("VOKAccessKeyId"), t.param("Expires"), t.param("Signature"),
                              r, now());
  } else {
    // Without credentials, PublicRead admits GET and HEAD, while the other methods need
    // PublicReadWrite.
    const bool read = c.req.method == "GET" || c.req.method == "HEAD";
    if (access == BucketAccess::PublicReadWrite || (access == BucketAccess::PublicRead && read)) {
      return true;
    }
    c.sendError(403, "AccessDenied", "Access Denied");
    return false;
  }
  if (!v.ok) {
    c.sendError(403, v.code, v.message);
    return false;
  }
  c.authenticated = true;
  return true;
}

}  // namespace vok::emulator
