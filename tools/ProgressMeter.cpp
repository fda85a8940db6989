#include "ProgressMeter.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace vok::tools {

namespace {

std::atomic<bool> quietProcess{false};

}  // namespace

std::size_t terminalWidth() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string clockText(double seconds) {
  // Covers the -1 that frame() passes when there is no rate yet, and anything above 100 hours.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 360000) return "--:--";
  const auto s = static_cast<long>(std::lround(seconds));
  char text[32];
  if (s >= 3600) {
    // 3725 seconds give "1:02:05".
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

void setQuiet(bool quiet) { quietProcess = quiet; }
bool quiet() { return quietProcess; }

std::string humanBytes(double bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(static_cast<long long>(bytes)) + " B";
  int unit = -1;
  // Stops at TiB, the last unit, so larger values just grow: 1536 gives "1.5 KiB", 2048 TiB stays
  // "2048.0 TiB".
  while (bytes >= 1024 && unit < 3) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
  return text;
}

ProgressMeter::ProgressMeter(std::string label, std::uint64_t total)
    : label_(std::move(label)),
      total_(total),
      drawing_(isatty(STDERR_FILENO) == 1 && !quiet()),
      start_(std::chrono::steady_clock::now()) {}

std::chrono::milliseconds ProgressMeter::interval() const {
  return drawing_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds::zero();
}

void ProgressMeter::report(float fraction) {
  fraction = std::clamp(fraction, 0.0F, 1.0F);
  // exchange() lets only the first report set the baseline. With 100 MiB in all, steps of 8 MiB
  // and a first fraction of 0.5, 50 MiB are done and 42 MiB become the baseline. firstStepBytes_
  // is not atomic, so set it before the transfer starts.
  if (!reported_.exchange(true) && firstStepBytes_ > 0) {
    const auto done = static_cast<std::uint64_t>(fraction * static_cast<double>(total_));
    baseline_ = done > firstStepBytes_ ? done - firstStepBytes_ : 0;
  }
  fraction_ = fraction;
}

double ProgressMeter::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

std::string ProgressMeter::frame(double fraction, std::size_t width) const {
  const double seconds = elapsed();
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(std::floor(fraction * 100)));
  std::string tail = std::string("  ") + percent;
  if (total_ > 0) {
    const double done = fraction * static_cast<double>(total_);
    const double moved = std::max(0.0, done - static_cast<double>(baseline_.load()));
    const double rate = seconds > 0 ? moved / seconds : 0;
    const double left = rate > 0 ? (static_cast<double>(total_) - done) / rate : -1;
    tail = "  " + humanBytes(done) + " / " + humanBytes(static_cast<double>(total_)) + tail + "  " +
           humanBytes(rate) + "/s  ETA " + clockText(fraction >= 1.0 ? 0 : left);
  }
  const std::size_t barWidth = 24;
  const auto filled = static_cast<std::size_t>(std::floor(fraction * barWidth));
  const std::string bar =
      "[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "]";
  std::string line = label_ + "  " + (phase_.empty() ? "" : phase_ + " ") + bar + tail;
  // Keep the numbers: a long label gives way first.
  if (line.size() >= width) {
    const std::size_t keep = bar.size() + tail.size() + 2;
    line = keep + 4 < width ? label_.substr(0, width - keep - 4) + "...  " + bar + tail
                            : (bar + tail).substr(0, width > 1 ? width - 1 : 0);
  }
  return line;
}

void ProgressMeter::setPhase(std::string phase) {
  phase_ = std::move(phase);
  if (phase_.empty()) start_ = std::chrono::steady_clock::now();
}

void ProgressMeter::draw() {
  if (!drawing_) return;
  // What an earlier run kept, once known, on a line of its own that stays.
  if (!announced_ && reported_ && baseline_ > 0) {
    std::cerr << "\r" << label_ << ": resumed after "
              << humanBytes(static_cast<double>(baseline_.load())) << "\x1b[K\n";
    announced_ = true;
  }
  const float fraction = phase_.empty() ? fraction_.load() : phaseFraction_.load();
  std::cerr << "\r" << frame(fraction, terminalWidth()) << "\x1b[K" << std::flush;
  onScreen_ = true;
}

void ProgressMeter::finish(std::uint64_t bytes, const std::string& note) {
  if (total_ == 0) total_ = bytes;
  if (quiet()) return;
  if (drawing_) {
    draw();
    std::cerr << "\r" << frame(1.0, terminalWidth()) << "\x1b[K\n" << std::flush;
    onScreen_ = false;
    return;
  }
  const double seconds = elapsed();
  const double moved = static_cast<double>(bytes - std::min(bytes, baseline_.load()));
  char timing[64];
  std::snprintf(timing, sizeof timing, " in %.2f s", seconds);
  std::cerr << label_ << ": " << humanBytes(static_cast<double>(bytes)) << " (" << bytes
            << " bytes)" << timing << ", " << humanBytes(seconds > 0 ? moved / seconds : 0) << "/s"
            << (note.empty() ? "" : ", " + note) << "\n";
}

void ProgressMeter::abandon() {
  // finish() clears the flag too, so calling this after it adds no blank line.
  if (onScreen_) std::cerr << "\n";
  onScreen_ = false;
}

}  // namespace vok::tools
