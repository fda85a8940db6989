// A byte range, as in the HTTP Range header: inclusive from begin to end
// (the closed form, "bytes=BEGIN-END"), from begin to the object's end (the
// open form, "bytes=BEGIN-"), or the last `count` bytes (the suffix form,
// "bytes=-COUNT"). Legality is checked by the code that fills it.
#pragma once

#include <cstdint>
#include <string>

class VOKRange {
 public:
  enum class Form { Closed, Open, Suffix };

  VOKRange() = default;
  VOKRange(std::int64_t begin, std::int64_t end) : begin_(begin), end_(end) {}
  // Bytes `begin` to the object's last; end() reads -1.
  static VOKRange from(std::int64_t begin);
  // The object's last `count` bytes; begin() reads -1 and end() the count.
  static VOKRange lastBytes(std::int64_t count);

  Form form() const { return form_; }
  std::int64_t begin() const { return begin_; }
  void setBegin(std::int64_t v) { begin_ = v; }
  std::int64_t end() const { return end_; }
  void setEnd(std::int64_t v) { end_ = v; }

  // "bytes=BEGIN-END", "bytes=BEGIN-" or "bytes=-COUNT".
  std::string headerValue() const;
  // Whether a request may carry it: both ends at least 0 and begin not after
  // end (closed), begin at least 0 (open), a count of at least 1 (suffix).
  bool isLegal() const;

 private:
  std::int64_t begin_ = 0;
  std::int64_t end_ = 0;
  Form form_ = Form::Closed;
};
