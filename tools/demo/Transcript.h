// The demo's lines: what was done, what came back, and whether that was
// what it should be.
#pragma once

#include <ostream>
#include <string>

namespace vok::demo {

class Transcript {
 public:
  explicit Transcript(std::ostream& out) : out_(out) {}

  // "  ok  STEP  VALUE", or "FAIL" in front when !ok.
  void check(bool ok, const std::string& step, const std::string& value);
  // A line without a check (headings).
  void note(const std::string& text);
  int failures() const { return failures_; }

 private:
  std::ostream& out_;
  int failures_ = 0;
};

}  // namespace vok::demo
