#include "emulator/RequestBody.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "emulator/BackgroundDigest.h"
#include "emulator/ConnectionStream.h"
#include "emulator/HTTPText.h"
#include "emulator/Md5.h"
#include "emulator/Sha256.h"

namespace vok::emulator {

namespace {

// Refuses an empty name and one with a blank, such as "Host " from a line "Host : x". The unsigned
// char parameter matters, as isalnum is undefined for negative values.
bool isToken(const std::string& name) {
  static const std::string_view extra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char ch) {
    return std::isalnum(ch) || extra.find(static_cast<char>(ch)) != std::string_view::npos;
  });
}

// SHA-256 of no bytes.
constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

// Headers are all counted before the framing is judged, so their order does not change the answer.
// Two Content-Length headers are refused even when their values agree.
std::optional<RequestBody::FramingError> RequestBody::checkFraming(const HeaderList& headers) {
  int lengths = 0, codings = 0;
  bool badLength = false, badCoding = false;
  for (const auto& [name, value] : headers) {
    if (!isToken(name)) {
      return FramingError{400, "BadRequest", "Malformed request line or header."};
    }
    const std::string n = lowerAscii(name);
    if (n == "content-length") {
      ++lengths;
      badLength |= !parseUnsigned(value).has_value();
    } else if (n == "transfer-encoding") {
      ++codings;
      // The whole value is compared, so "gzip, chunked" is refused too.
      badCoding |= lowerAscii(value) != "chunked";
    }
  }
  if (lengths > 1 || (lengths == 1 && badLength)) {
    return FramingError{400, "InvalidArgument", "Content-Length must be one decimal number."};
  }
  if (lengths > 0 && codings > 0) {
    return FramingError{400, "InvalidArgument",
                        "Content-Length and Transfer-Encoding must not both be sent."};
  }
  if (codings > 1 || badCoding) {
    return FramingError{501, "NotImplemented", "Only Transfer-Encoding: chunked is supported."};
  }
  return std::nullopt;
}

RequestBody::RequestBody(const httplib::Request& req, const httplib::ContentReader* reader,
                         ConnectionStream& conn)
    : req_(req), reader_(reader), conn_(conn) {}

bool RequestBody::chunked() const {
  return lowerAscii(req_.get_header_value("Transfer-Encoding")).find("chunked") !=
         std::string::npos;
}

std::optional<std::uint64_t> RequestBody::announcedLength() const {
  if (!hasLength()) return std::nullopt;
  return parseUnsigned(req_.get_header_value("Content-Length"));
}

RequestBody::Outcome RequestBody::checkSha256(std::string received) {
  receivedSha256_ = std::move(received);
  if (expectedSha256_ && *expectedSha256_ != receivedSha256_) return Outcome::Sha256Mismatch;
  return Outcome::Complete;
}

RequestBody::Outcome RequestBody::drain(std::uint64_t limit) {
  if (done_) return Outcome::Complete;
  if (reader_ == nullptr) {
    done_ = true;
    if (req_.has_header("Content-Length") || req_.has_header("Transfer-Encoding")) {
      conn_.closeAfterReply();
    }
    // The body, if any, is never read: only an empty one can be vouched for.
    return checkSha256(kEmptySha256);
  }
  return receive(nullptr, limit);
}

void RequestBody::decodeAwsChunked(bool signedChunks,
                                   std::optional<AwsChunkedDecoder::Signing> signing,
                                   std::uint64_t decodedLength) {
  decoder_ = std::make_unique<AwsChunkedDecoder>(signedChunks, std::move(signing), decodedLength);
}

std::vector<std::pair<std::string, std::string>> RequestBody::trailers() const {
  return decoder_ ? decoder_->trailers() : std::vector<std::pair<std::string, std::string>>{};
}

void RequestBody::addChecksum(ChecksumAlgorithm algorithm) {
  for (const auto& [a, c] : checksums_) {
    if (a == algorithm) return;
  }
  checksums_.emplace_back(algorithm, std::make_unique<Checksum>(algorithm));
}

std::string RequestBody::checksum(ChecksumAlgorithm algorithm) const {
  for (const auto& [a, value] : checksumResults_) {
    if (a == algorithm) return value;
  }
  return {};
}

RequestBody::Outcome RequestBody::receive(BodySink* sink, std::uint64_t limit) {
  done_ = true;
  const bool isChunked = chunked();
  if (reader_ == nullptr || (!isChunked && !hasLength())) {
    if (decoder_ && !decoder_->finish()) return Outcome::BadEncoding;
    return checkSha256(kEmptySha256);
  }
  std::optional<std::uint64_t> length;
  if (!isChunked) {
    length = announcedLength();
    if (!length) {
      conn_.closeAfterReply();
      return Outcome::BadLength;
    }
    if (*length > limit) {
      conn_.closeAfterReply();
      return Outcome::TooLarge;
    }
  }
  Md5 md5;
  // Only a body that announces its hash is hashed a second time.
  std::optional<Sha256> sha;
  if (expectedSha256_) sha.emplace();
  // The journal records the bytes as sent; an aws-chunked body's object is
  // the decoded ones.
  std::optional<Md5> rawMd5;
  if (decoder_) rawMd5.emplace();
  std::uint64_t total = 0;
  bool tooLarge = false, storeFailed = false, badEncoding = false;
  // Hashing a large in-memory body on the side while it arrives.
  auto* buffer = dynamic_cast<BufferSink*>(sink);
  std::optional<BackgroundDigest<Md5>> background;
  std::optional<BackgroundDigest<Sha256>> backgroundSha;
  if (length && !decoder_ && buffer != nullptr && *length >= (4u << 20) && buffer->size() == 0 &&
      buffer->bytes().capacity() >= *length) {
    background.emplace(buffer->bytes().data());
    if (sha) backgroundSha.emplace(buffer->bytes().data());
  }
  const auto deliver = [&](const char* data, std::size_t n) {
    size_ += n;
    if (sink != nullptr && !sink->append(data, n)) {
      storeFailed = true;
      return false;
    }
    if (background) {
      background->advance(buffer->bytes().size());
      if (backgroundSha) backgroundSha->advance(buffer->bytes().size());
    } else {
      md5.update(data, n);
      if (sha) sha->update(data, n);
    }
    for (auto& [a, c] : checksums_) c->update(data, n);
    return true;
  };
  const auto take = [&](const char* data, std::size_t n) {
    total += n;
    if (!length && total > limit) {
      tooLarge = true;
      return false;
    }
    if (!decoder_) return deliver(data, n);
    rawMd5->update(data, n);
    if (decoder_->feed(data, n, deliver)) return true;
    badEncoding = !decoder_->outputFailed();
    return false;
  };
  bool ok = length ? conn_.readBody(*length, take) : (*reader_)(take);
  if (ok && decoder_ && !decoder_->finish()) {
    ok = false;
    badEncoding = true;
  }
  md5Hex_ = toHex(background ? background->finish() : md5.finish());
  conn_.setRequestBody(total, rawMd5 ? toHex(rawMd5->finish()) : md5Hex_);
  std::string sha256;
  if (sha) sha256 = toHex(backgroundSha ? backgroundSha->finish() : sha->finish());
  for (auto& [a, c] : checksums_) checksumResults_.emplace_back(a, c->finishBase64());
  if (ok) return checkSha256(std::move(sha256));
  if (badEncoding) {
    // The rest of the body cannot be found: the connection goes.
    conn_.closeAfterReply();
    return Outcome::BadEncoding;
  }
  conn_.closeAfterReply();
  if (tooLarge) return Outcome::TooLarge;
  if (storeFailed) return Outcome::StoreFailed;
  return Outcome::Incomplete;
}

}  // namespace vok::emulator
