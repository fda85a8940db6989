/*
 * Writes the transcript's padded lines, each flushed by std::endl so that it shows at once, and
 * counts the failed checks.
 */
#include "Transcript.h"

namespace vok::demo {

void Transcript::check(bool ok, const std::string& step, const std::string& value) {
  if (!ok) ++failures_;
  constexpr std::size_t kStepWidth = 36;
  out_ << (ok ? "  ok  " : "FAIL  ") << step
       << std::string(step.size() < kStepWidth ? kStepWidth - step.size() : 1, ' ') << value
       << std::endl;
}

void Transcript::note(const std::string& text) { out_ << text << std::endl; }

}  // namespace vok::demo
