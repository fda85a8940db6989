#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/Sha256.h"

namespace vok::emulator {

// Decodes an aws-chunked body as it arrives: "HEX[;chunk-signature=SIG]"
// CRLF, that many bytes, CRLF, ..., a last chunk of size 0, then trailer
// lines ("name:value" CRLF) and an empty line. With a signing context each
// chunk's signature is checked against the one before it, starting from the
// seed (the request's own signature). Lines are bounded and sizes checked,
// so no input makes it hold more than one line.
class AwsChunkedDecoder {
 public:
  struct Signing {
    std::string signingKey;  // raw bytes of the day's key
    std::string amzDate;     // of the request
    std::string scope;       // DAY/REGION/SERVICE/aws4_request
    std::string seed;        // the request's signature, lower-case hex
  };
  struct Error {
    int status = 400;
    std::string code, message;
  };
  using Output = std::function<bool(const char*, std::size_t)>;

  // signedChunks: each chunk line carries a chunk-signature, checked when
  // there is a signing context (the emulator has no key pair otherwise);
  // decodedLength: x-amz-decoded-content-length.
  AwsChunkedDecoder(bool signedChunks, std::optional<Signing> signing, std::uint64_t decodedLength);

  // Feeds raw body bytes; decoded ones go to out. False once the body is
  // known to be bad (error() says why) or out refused.
  bool feed(const char* data, std::size_t size, const Output& out);
  // After the last raw byte: true when the body ended where its encoding
  // says, with every size and signature right.
  bool finish();
  const Error& error() const { return error_; }
  bool outputFailed() const { return outputFailed_; }
  // Trailer lines, names in lower case.
  const std::vector<std::pair<std::string, std::string>>& trailers() const { return trailers_; }

  static constexpr std::size_t kMaxLine = 4096;
  static constexpr std::size_t kMaxTrailers = 16;

 private:
  enum class State { SizeLine, Data, DataEnd, Trailer, Done };
  bool fail(int status, std::string code, std::string message);
  bool malformed(const std::string& why);
  bool onSizeLine();
  bool onTrailerLine();
  bool checkChunkSignature();

  bool signedChunks_;
  std::optional<Signing> signing_;
  std::uint64_t decodedLength_;
  std::uint64_t decoded_ = 0;
  State state_ = State::SizeLine;
  std::string line_;
  std::uint64_t left_ = 0;  // of the current chunk's data
  bool lastChunk_ = false;
  std::string chunkSignature_;
  std::string previous_;
  std::optional<Sha256> chunkHash_;
  std::vector<std::pair<std::string, std::string>> trailers_;
  Error error_;
  bool failed_ = false;
  bool outputFailed_ = false;
};

}  // namespace vok::emulator
