/*
 * Writes a byte range as an HTTP Range header value and checks its bounds, in three forms: closed
 * as "bytes=0-99", open as "bytes=100-" and suffix as "bytes=-50".
 */
#include "vok/VOKRange.h"

VOKRange VOKRange::from(std::int64_t begin) {
  VOKRange range(begin, -1);
  range.form_ = Form::Open;
  return range;
}

// The count is kept in end_, with -1 as filler in begin_. A count of 0 can be built but isLegal()
// rejects it.
VOKRange VOKRange::lastBytes(std::int64_t count) {
  VOKRange range(-1, count);
  range.form_ = Form::Suffix;
  return range;
}

std::string VOKRange::headerValue() const {
  switch (form_) {
    case Form::Open:
      return "bytes=" + std::to_string(begin_) + "-";
    case Form::Suffix:
      return "bytes=-" + std::to_string(end_);
    case Form::Closed:
      break;
  }
  return "bytes=" + std::to_string(begin_) + "-" + std::to_string(end_);
}

bool VOKRange::isLegal() const {
  switch (form_) {
    case Form::Open:
      return begin_ >= 0;
    case Form::Suffix:
      return end_ >= 1;
    case Form::Closed:
      break;
  }
  // Both ends are inclusive, so 5 to 5 is legal and means one byte.
  return begin_ >= 0 && end_ >= 0 && begin_ <= end_;
}
