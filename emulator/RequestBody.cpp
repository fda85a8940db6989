/*
 * Decides how a request body is framed, then reads it once into a sink or discards it. receive
 * takes one of two paths, by announced length or chunked, and on both it counts and hashes the
 * bytes and records the result on the connection before it reports the outcome. When body bytes
 * may be left unread, the connection is marked to close, since they would otherwise be taken for
 * the next request.
 */
#include "emulator/RequestBody.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "emulator/BackgroundMd5.h"
#include "emulator/ConnectionStream.h"
#include "emulator/HTTPText.h"
#include "emulator/Md5.h"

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

RequestBody::Outcome RequestBody::drain(std::uint64_t limit) {
  if (done_) return Outcome::Complete;
  if (reader_ == nullptr) {
    done_ = true;
    if (req_.has_header("Content-Length") || req_.has_header("Transfer-Encoding")) {
      conn_.closeAfterReply();
    }
    return Outcome::Complete;
  }
  return receive(nullptr, limit);
}

RequestBody::Outcome RequestBody::receive(BodySink* sink, std::uint64_t limit) {
  // Set before anything can fail, so a later drain returns at once and does not read a
  // half-consumed body again.
  done_ = true;
  const bool isChunked = chunked();
  if (reader_ == nullptr || (!isChunked && !hasLength())) return Outcome::Complete;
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
  std::uint64_t total = 0;
  bool tooLarge = false, storeFailed = false;
  bool ok;
  if (length) {
    // Read past cpp-httplib's small pieces, hashing a large in-memory body
    // on the side while it arrives.
    auto* buffer = dynamic_cast<BufferSink*>(sink);
    std::optional<BackgroundMd5> background;
    // The hasher gets the data pointer only once, so the buffer must already have room for the
    // full length and must not move while it grows. It must also start empty, or earlier bytes
    // would enter the hash.
    if (buffer != nullptr && *length >= (4u << 20) && buffer->size() == 0 &&
        buffer->bytes().capacity() >= *length) {
      background.emplace(buffer->bytes().data());
    }
    ok = conn_.readBody(*length, [&](const char* data, std::size_t n) {
      total += n;
      if (sink != nullptr && !sink->append(data, n)) {
        storeFailed = true;
        return false;
      }
      if (background) {
        // Comes after the append, because the hasher reads the bytes from the buffer and may go
        // only as far as they have arrived.
        background->advance(buffer->bytes().size());
      } else {
        md5.update(data, n);
      }
      return true;
    });
    conn_.setRequestBody(total, toHex(background ? background->finish() : md5.finish()));
  } else {
    ok = (*reader_)([&](const char* data, std::size_t n) {
      total += n;
      // A chunked body announces no length, so the limit is tested on each piece before it is
      // stored. With a limit of 10 and two pieces of 6 bytes, the second brings total to 12 and
      // stops the read.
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
    conn_.setRequestBody(total, toHex(md5.finish()));
  }
  if (ok) return Outcome::Complete;
  conn_.closeAfterReply();
  if (tooLarge) return Outcome::TooLarge;
  if (storeFailed) return Outcome::StoreFailed;
  // Neither flag is set, so the read itself failed before the body was complete.
  return Outcome::Incomplete;
}

}  // namespace vok::emulator
