// An inclusive byte range, as in the HTTP Range header. Legality is checked
// by the code that fills it.
#pragma once

#include <cstdint>

class VOKRange {
 public:
  VOKRange() = default;
  VOKRange(std::int64_t begin, std::int64_t end) : begin_(begin), end_(end) {}

  std::int64_t begin() const { return begin_; }
  void setBegin(std::int64_t v) { begin_ = v; }
  std::int64_t end() const { return end_; }
  void setEnd(std::int64_t v) { end_ = v; }

 private:
  std::int64_t begin_ = 0;
  std::int64_t end_ = 0;
};
