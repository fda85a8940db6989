#include "emulator/ServiceCall.h"

#include "emulator/ConnectionStream.h"
#include "emulator/HTTPText.h"
#include "emulator/Md5.h"
#include "emulator/RequestHead.h"
#include "emulator/XmlDocuments.h"

namespace vok::emulator {

ServiceCall::ServiceCall(const httplib::Request& r, httplib::Response& s,
                         const httplib::ContentReader* reader, ConnectionStream& cn,
                         std::uint64_t maxBody)
    : req(r), res(s), conn(cn), body(r, reader, cn), maxBodyBytes(maxBody) {
  RequestHead sent = RequestHead::parse(cn.head());
  headers = std::move(sent.headers);
  rawTarget = std::move(sent.target);
}

void ServiceCall::sendError(int status, const std::string& code, const std::string& message,
                            const std::vector<std::pair<std::string, std::string>>& details) {
  drainBody();
  res.status = status;
  res.body.clear();
  if (!head) {
    res.set_content(
        errorDocument(code, message, target.resource.empty() ? req.target : target.resource,
                      conn.requestId(), details),
        kXmlType);
  }
}

bool ServiceCall::receiveBody(BodySink* sink, std::uint64_t limit) {
  if (!bodyOutcome(body.receive(sink, limit))) return false;
  if (sink != nullptr && sink->overBudget()) {
    // What S3 answers when it cannot take more for now; clients retry it.
    sendError(503, s3() ? "SlowDown" : "ServiceUnavailable",
              "Please reduce your request rate: the emulator's memory limit (--max-memory) "
              "is reached.");
    return false;
  }
  return true;
}

bool ServiceCall::bodyOutcome(RequestBody::Outcome outcome) {
  switch (outcome) {
    case RequestBody::Outcome::Complete:
      return true;
    case RequestBody::Outcome::BadLength:
      sendError(400, "InvalidArgument", "Content-Length is not a number.");
      break;
    case RequestBody::Outcome::TooLarge:
      sendError(400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size.");
      break;
    case RequestBody::Outcome::StoreFailed:
      sendError(500, "InternalError", "The body could not be stored.");
      break;
    case RequestBody::Outcome::Incomplete:
      sendError(400, "IncompleteBody", "The request body ended early.");
      break;
    case RequestBody::Outcome::BadEncoding: {
      const auto& e = body.decodeError();
      sendError(e.status, e.code, e.message);
      break;
    }
    case RequestBody::Outcome::Sha256Mismatch:
      sendError(400, "XAmzContentSHA256Mismatch",
                "The provided 'x-amz-content-sha256' header does not match what was computed.",
                {{"ClientComputedContentSHA256", body.expectedSha256().value_or("")},
                 {"S3ComputedContentSHA256", body.receivedSha256()}});
      break;
  }
  return false;
}

bool ServiceCall::drainBody() { return body.done() || bodyOutcome(body.drain(maxBodyBytes)); }

std::optional<std::uint64_t> ServiceCall::uploadSize() {
  if (!body.chunked() && !body.hasLength()) {
    sendError(411, "MissingContentLength", "You must provide the Content-Length header.");
    return std::nullopt;
  }
  // An aws-chunked body stores fewer bytes than it sends.
  const auto decoded =
      body.awsChunked() ? parseUnsigned(rawHeader("x-amz-decoded-content-length")) : std::nullopt;
  const auto expected = decoded ? *decoded : body.announcedLength().value_or(0);
  return expected <= maxBodyBytes ? expected : 0;
}

bool ServiceCall::contentMd5Matches(const std::string& hexDigest) {
  if (!req.has_header("Content-Md5")) return true;
  const auto given = base64Decode(req.get_header_value("Content-Md5"));
  // An MD5 digest has 16 bytes. The size must be checked before toHex reads that many from the
  // decoded string.
  if (!given || given->size() != 16) {
    sendError(400, "InvalidDigest", "The Content-Md5 you specified is not valid.");
    return false;
  }
  if (toHex(reinterpret_cast<const unsigned char*>(given->data()), 16) != hexDigest) {
    sendError(400, "BadDigest", "The Content-Md5 you specified did not match what we received.");
    return false;
  }
  return true;
}

std::map<std::string, std::string> ServiceCall::userMetadata() const {
  std::map<std::string, std::string> meta;
  for (const auto& [name, value] : headers) {
    const std::string n = lowerAscii(name);
    if ((!s3() && n.rfind("x-vok-meta-", 0) == 0) || n.rfind("x-amz-meta-", 0) == 0) {
      meta[n] = value;
    }
  }
  return meta;
}

bool ServiceCall::expectChecksum() {
  if (!s3()) return true;
  std::vector<const ChecksumKind*> sent;
  for (const auto& [name, value] : headers) {
    if (const ChecksumKind* k = checksumByHeader(name)) sent.push_back(k);
  }
  const std::string trailer = lowerAscii(rawHeader("x-amz-trailer"));
  const ChecksumKind* trailed = nullptr;
  if (!trailer.empty()) {
    trailed = checksumByHeader(trailer);
    if (trailed == nullptr || !body.awsChunked()) {
      sendError(400, "InvalidRequest",
                "The value specified in the x-amz-trailer header is not supported");
      return false;
    }
    sent.push_back(trailed);
  }
  if (sent.size() > 1) {
    sendError(400, "InvalidRequest",
              "Expecting a single x-amz-checksum- header. Multiple checksum Types are not "
              "allowed.");
    return false;
  }
  const std::string algorithm = rawHeader("x-amz-sdk-checksum-algorithm");
  if (!algorithm.empty()) {
    const ChecksumKind* named = checksumNamed(algorithm);
    if (named == nullptr) {
      sendError(400, "InvalidRequest", "Value for x-amz-sdk-checksum-algorithm header is invalid.");
      return false;
    }
    if (sent.empty() || sent.front() != named) {
      sendError(400, "InvalidRequest",
                "x-amz-sdk-checksum-algorithm specified, but no corresponding x-amz-checksum-* "
                "or x-amz-trailer headers were found.");
      return false;
    }
  }
  if (sent.empty()) return true;
  checksumKind = sent.front();
  if (checksumKind != trailed) {
    const auto raw = base64Decode(rawHeader(checksumKind->header));
    if (!raw || raw->size() != checksumKind->bytes) {
      sendError(400, "InvalidRequest",
                std::string("Value for ") + checksumKind->header + " header is invalid.");
      return false;
    }
  }
  body.addChecksum(checksumKind->algorithm);
  return true;
}

bool ServiceCall::checksumMatches(std::map<std::string, std::string>& stored) {
  if (checksumKind == nullptr) return true;
  std::string given = rawHeader(checksumKind->header);
  if (given.empty()) {
    for (const auto& [name, value] : body.trailers()) {
      if (name == checksumKind->header) given = value;
    }
    const auto raw = base64Decode(given);
    if (!raw || raw->size() != checksumKind->bytes) {
      sendError(400, "InvalidRequest",
                std::string("Value for ") + checksumKind->header + " trailing header is invalid.");
      return false;
    }
  }
  const std::string computed = body.checksum(checksumKind->algorithm);
  if (computed != given) {
    sendError(400, "BadDigest",
              std::string("The ") + checksumKind->name +
                  " you specified did not match the calculated checksum.");
    return false;
  }
  stored[checksumKind->header] = computed;
  return true;
}

void ServiceCall::keepCannedAcl(std::map<std::string, std::string>& meta) const {
  if (!s3()) return;
  meta.erase(kObjectAcl);
  const std::string acl = rawHeader(kObjectAcl);
  if (acl == "public-read" || acl == "public-read-write") meta[kObjectAcl] = acl;
}

std::string ServiceCall::rawHeader(const std::string& name) const {
  const std::string wanted = lowerAscii(name);
  for (const auto& [n, value] : headers) {
    if (lowerAscii(n) == wanted) return value;
  }
  return {};
}

}  // namespace vok::emulator
