// Reads a reply head line by line, as libcurl hands the lines over: status
// lines, header lines, folded continuation lines and the blank line that
// ends a head. An interim (1xx) head is forgotten when the next one starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vok::platform {

class ReplyHeadParser {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // One line, its line break included. Returns true when it ended a final
  // (not 1xx) head; status() and takeHeaders() then give that head.
  bool feed(std::string_view line);

  // 0 until a status line with a numeric code has been read.
  std::int64_t status() const { return status_; }
  // The headers read so far, names and values trimmed; leaves none behind.
  Headers takeHeaders() { return std::exchange(headers_, {}); }
  // Empty, or why the final head's body framing cannot be trusted: a
  // Content-Length that is not a decimal number, or that names two
  // different lengths (two headers, or a list). Such a reply must not be
  // read, nor its connection reused.
  const std::string& framingError() const { return framingError_; }

 private:
  void checkFraming();

  std::int64_t status_ = 0;
  Headers headers_;
  std::string framingError_;
};

}  // namespace vok::platform
