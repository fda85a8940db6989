#include "emulator/AwsChunked.h"

#include <cctype>

#include "emulator/HTTPText.h"
#include "emulator/Md5.h"

namespace vok::emulator {
namespace {

constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kSignatureExtension = "chunk-signature=";

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

AwsChunkedDecoder::AwsChunkedDecoder(bool signedChunks, std::optional<Signing> signing,
                                     std::uint64_t decodedLength)
    : signedChunks_(signedChunks), signing_(std::move(signing)), decodedLength_(decodedLength) {
  if (signing_) previous_ = signing_->seed;
}

bool AwsChunkedDecoder::fail(int status, std::string code, std::string message) {
  if (!failed_) error_ = {status, std::move(code), std::move(message)};
  failed_ = true;
  return false;
}

bool AwsChunkedDecoder::malformed(const std::string& why) {
  return fail(400, "IncompleteBody", "The aws-chunked body is malformed: " + why + ".");
}

bool AwsChunkedDecoder::feed(const char* data, std::size_t size, const Output& out) {
  if (failed_) return false;
  std::size_t i = 0;
  while (i < size) {
    switch (state_) {
      case State::SizeLine:
      case State::Trailer:
      case State::DataEnd: {
        const char ch = data[i++];
        if (ch != '\n') {
          if (line_.size() >= kMaxLine) return malformed("a line is too long");
          line_.push_back(ch);
          break;
        }
        if (line_.empty() || line_.back() != '\r') return malformed("a line does not end in CRLF");
        line_.pop_back();
        bool ok;
        if (state_ == State::DataEnd) {
          ok = line_.empty() || malformed("a chunk is longer than its size");
          if (ok) state_ = State::SizeLine;
        } else if (state_ == State::SizeLine) {
          ok = onSizeLine();
        } else {
          ok = onTrailerLine();
        }
        line_.clear();
        if (!ok) return false;
        break;
      }
      case State::Data: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, size - i));
        if (chunkHash_) chunkHash_->update(data + i, n);
        if (!out(data + i, n)) {
          outputFailed_ = true;
          return fail(500, "InternalError", "The body could not be stored.");
        }
        i += n;
        left_ -= n;
        if (left_ == 0) {
          if (!checkChunkSignature()) return false;
          state_ = State::DataEnd;
        }
        break;
      }
      case State::Done:
        return malformed("bytes follow the last chunk");
    }
  }
  return true;
}

bool AwsChunkedDecoder::onSizeLine() {
  std::string sizeText = line_;
  chunkSignature_.clear();
  if (const auto semi = line_.find(';'); semi != std::string::npos) {
    sizeText = line_.substr(0, semi);
    const std::string ext = line_.substr(semi + 1);
    if (ext.rfind(kSignatureExtension, 0) != 0) return malformed("unknown chunk extension");
    chunkSignature_ = ext.substr(kSignatureExtension.size());
  }
  if (sizeText.empty() || sizeText.size() > 16) return malformed("bad chunk size");
  std::uint64_t n = 0;
  for (const char ch : sizeText) {
    if (std::isxdigit(static_cast<unsigned char>(ch)) == 0) return malformed("bad chunk size");
    n = n * 16 + static_cast<std::uint64_t>(std::stoi(std::string(1, ch), nullptr, 16));
  }
  if (signedChunks_ && chunkSignature_.size() != 64) {
    return fail(403, "SignatureDoesNotMatch", "A chunk carries no chunk-signature.");
  }
  if (!signedChunks_ && !chunkSignature_.empty()) {
    return malformed("an unsigned body holds a signature");
  }
  if (n > decodedLength_ - decoded_) {
    return malformed("the chunks hold more than x-amz-decoded-content-length");
  }
  decoded_ += n;
  left_ = n;
  if (signing_) chunkHash_.emplace();
  if (n == 0) {
    lastChunk_ = true;
    if (!checkChunkSignature()) return false;
    state_ = State::Trailer;
    return true;
  }
  state_ = State::Data;
  return true;
}

bool AwsChunkedDecoder::checkChunkSignature() {
  if (!signing_ || !signedChunks_) return true;
  const std::string hash = toHex(chunkHash_->finish());
  chunkHash_.reset();
  const std::string stringToSign = "AWS4-HMAC-SHA256-PAYLOAD\n" + signing_->amzDate + "\n" +
                                   signing_->scope + "\n" + previous_ + "\n" + kEmptySha256 + "\n" +
                                   hash;
  const std::string expected = toHex(
      reinterpret_cast<const unsigned char*>(hmacSha256(signing_->signingKey, stringToSign).data()),
      32);
  if (!equalConstantTime(expected, lowerAscii(chunkSignature_))) {
    return fail(403, "SignatureDoesNotMatch",
                "The chunk signature we calculated does not match the signature you provided.");
  }
  previous_ = expected;
  return true;
}

bool AwsChunkedDecoder::onTrailerLine() {
  if (line_.empty()) {
    state_ = State::Done;
    return true;
  }
  const auto colon = line_.find(':');
  if (colon == std::string::npos || colon == 0) return malformed("bad trailer line");
  if (trailers_.size() >= kMaxTrailers) return malformed("too many trailer lines");
  trailers_.emplace_back(lowerAscii(trim(line_.substr(0, colon))), trim(line_.substr(colon + 1)));
  return true;
}

bool AwsChunkedDecoder::finish() {
  if (failed_) return false;
  if (state_ != State::Done) {
    // A signed body without trailers may end right after the last chunk's line.
    if (!(state_ == State::Trailer && line_.empty() && lastChunk_ && signedChunks_)) {
      return malformed("the body ended before its last chunk");
    }
  }
  if (decoded_ != decodedLength_) {
    return malformed("the chunks hold less than x-amz-decoded-content-length");
  }
  return true;
}

}  // namespace vok::emulator
