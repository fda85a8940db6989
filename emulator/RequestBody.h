#pragma once

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/Authenticator.h"
#include "emulator/AwsChunked.h"
#include "emulator/Checksum.h"
#include "emulator/ObjectStore.h"

namespace vok::emulator {

class ConnectionStream;

// The body of one request, read at most once: with Content-Length straight
// from the connection in large pieces, chunked through cpp-httplib. Records
// its length and MD5 on the connection for the journal.
class RequestBody {
 public:
  struct FramingError {
    int status;
    std::string code, message;
  };
  // Checks that the head says in exactly one way where the body ends: one
  // Content-Length of digits only, or Transfer-Encoding: chunked alone, and
  // header names without blanks. Anything else could let body bytes run as
  // a request of their own, so the request is refused and the connection
  // closed before any body byte is read.
  static std::optional<FramingError> checkFraming(const HeaderList& headers);

  enum class Outcome {
    Complete,
    BadLength,
    TooLarge,
    StoreFailed,
    Incomplete,
    Sha256Mismatch,
    BadEncoding,  // an aws-chunked body that does not decode: decodeError() says why
  };

  RequestBody(const httplib::Request& req, const httplib::ContentReader* reader,
              ConnectionStream& conn);

  bool done() const { return done_; }
  bool chunked() const;
  bool hasLength() const { return req_.has_header("Content-Length"); }
  // The announced length; nullopt when there is none or it is no number.
  std::optional<std::uint64_t> announcedLength() const;

  // The body's SHA-256 must be this (lower-case hex), else receiving it ends
  // in Sha256Mismatch.
  void expectSha256(std::string hex) { expectedSha256_ = std::move(hex); }
  const std::optional<std::string>& expectedSha256() const { return expectedSha256_; }
  const std::string& receivedSha256() const { return receivedSha256_; }

  // The body is aws-chunked: what is stored, hashed and counted are the
  // decoded bytes.
  void decodeAwsChunked(bool signedChunks, std::optional<AwsChunkedDecoder::Signing> signing,
                        std::uint64_t decodedLength);
  bool awsChunked() const { return decoder_ != nullptr; }
  const AwsChunkedDecoder::Error& decodeError() const { return decoder_->error(); }
  // The trailer lines of an aws-chunked body, names in lower case.
  std::vector<std::pair<std::string, std::string>> trailers() const;
  // Also computes this checksum of the (decoded) body.
  void addChecksum(ChecksumAlgorithm algorithm);
  // Base64, once received; empty when it was not asked for.
  std::string checksum(ChecksumAlgorithm algorithm) const;
  // Hex MD5 of the (decoded) body received.
  const std::string& md5Hex() const { return md5Hex_; }
  // Bytes of the (decoded) body received.
  std::uint64_t size() const { return size_; }

  // Reads the body into sink (null: discarded). Anything but Complete and
  // Sha256Mismatch (the body was read to its end) leaves the connection to
  // be closed after the reply.
  Outcome receive(BodySink* sink, std::uint64_t limit);
  // Reads and discards what is left; a body on a method whose body is never
  // read (GET, HEAD) closes the connection instead.
  Outcome drain(std::uint64_t limit);

 private:
  const httplib::Request& req_;
  const httplib::ContentReader* reader_;
  // Complete, or Sha256Mismatch when an expected hash differs.
  Outcome checkSha256(std::string received);

  // Decoded bytes go to the sink and every digest.
  bool deliver(BodySink* sink, Md5& md5, Sha256* sha, const char* data, std::size_t n);

  ConnectionStream& conn_;
  bool done_ = false;
  std::unique_ptr<AwsChunkedDecoder> decoder_;
  std::vector<std::pair<ChecksumAlgorithm, std::unique_ptr<Checksum>>> checksums_;
  std::vector<std::pair<ChecksumAlgorithm, std::string>> checksumResults_;
  std::string md5Hex_ = "d41d8cd98f00b204e9800998ecf8427e";
  std::uint64_t size_ = 0;
  std::optional<std::string> expectedSha256_;
  std::string receivedSha256_;
};

}  // namespace vok::emulator
