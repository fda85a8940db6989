#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/Authenticator.h"
#include "emulator/EmulatorOptions.h"
#include "emulator/RequestBody.h"
#include "emulator/RequestTarget.h"

namespace vok::emulator {

class ConnectionStream;

// Where an object's canned ACL is kept among its metadata; never shown.
inline constexpr const char* kObjectAcl = "x-amz-acl";

// One request being answered: what was sent, where it goes, its body, and
// the reply being built.
struct ServiceCall {
  ServiceCall(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader, ConnectionStream& conn,
              std::uint64_t maxBodyBytes);

  const httplib::Request& req;
  httplib::Response& res;
  ConnectionStream& conn;
  HeaderList headers;     // exactly as sent, for signatures
  std::string rawTarget;  // path and query exactly as sent
  bool head = false;
  ServiceProfile profile = ServiceProfile::Vok;
  bool s3() const { return profile == ServiceProfile::S3; }
  RequestTarget target;
  bool authenticated = false;
  RequestBody body;
  std::uint64_t maxBodyBytes;
  // What the chunks of an aws-chunked body are signed with, once the
  // request's V4 signature has been checked.
  std::optional<AwsChunkedDecoder::Signing> chunkSigning;
  // The additional checksum the request sends, in a header or a trailer.
  const ChecksumKind* checksumKind = nullptr;
  // The bucket and key a copy's source named, once found.
  std::pair<std::string, std::string> copiedFrom;

  // Replaces the reply with an error document, with further elements after
  // the message when given; reads what is left of the body first so the
  // connection can go on.
  void sendError(int status, const std::string& code, const std::string& message,
                 const std::vector<std::pair<std::string, std::string>>& details = {});
  // Reads the body into sink (null: discarded); false after an error reply.
  bool receiveBody(BodySink* sink, std::uint64_t limit);
  // Reads and discards the body; false after an error reply.
  bool drainBody();
  // The size to reserve for an uploaded body (0 when it is announced above
  // the limit), or nullopt after a 411 for a body of unknown length.
  std::optional<std::uint64_t> uploadSize();
  // Checks a Content-Md5 header, when there is one, against the hex MD5 of
  // the body received; false after an error reply.
  bool contentMd5Matches(const std::string& hexDigest);
  // The x-vok-meta-* headers and S3's x-amz-meta-* (under the S3 profile
  // only S3's), names in lower case, values as sent.
  std::map<std::string, std::string> userMetadata() const;
  // Under the S3 profile: finds the x-amz-checksum-* header, or the
  // trailer x-amz-trailer names, and has the body's checksum computed;
  // false after an error reply.
  bool expectChecksum();
  // After the body: the checksum sent against the one computed; on a match
  // stores it (header name, Base64 value) into `stored`. False after an
  // error reply.
  bool checksumMatches(std::map<std::string, std::string>& stored);
  // Under the S3 profile: a canned x-amz-acl that opens the object to
  // anonymous reads (public-read, public-read-write) is kept in meta; the
  // others are accepted, as there is one account here.
  void keepCannedAcl(std::map<std::string, std::string>& meta) const;
  // A header's value exactly as sent (cpp-httplib's own copy has %XX
  // decoded); empty when there is none.
  std::string rawHeader(const std::string& name) const;

 private:
  // False after the error reply for a body that was not read to its end.
  bool bodyOutcome(RequestBody::Outcome outcome);
};

}  // namespace vok::emulator
