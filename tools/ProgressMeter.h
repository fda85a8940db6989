// Progress of one transfer on standard error: a bar redrawn in place while
// standard error is a terminal (bytes done, percent, rate, time left), else
// one quiet line at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace vok::tools {

std::string humanBytes(double bytes);

// --quiet: no status lines (progress, the lines that say what was done) for
// the rest of the process; errors are written all the same.
void setQuiet(bool quiet);
bool quiet();

// Columns of standard error's terminal (80 when it says none).
std::size_t terminalWidth();
// "1:05", "2:03:04"; "--:--" when unknown.
std::string clockText(double seconds);

class ProgressMeter {
 public:
  // `label` leads each frame and the final line ("put big.bin -> b/big.bin").
  // `total` in bytes; 0 when unknown.
  ProgressMeter(std::string label, std::uint64_t total);

  bool drawing() const { return drawing_; }
  // Redraw interval for the waiting thread; zero when nothing is drawn.
  std::chrono::milliseconds interval() const;
  // Any thread.
  void setTotal(std::uint64_t total) { total_ = total; }
  // The first report of a resumed upload already counts the parts of earlier
  // runs: all but the last `stepBytes` of it are left out of the rate.
  void setFirstStepBytes(std::uint64_t stepBytes) { firstStepBytes_ = stepBytes; }
  // Any thread, before the first report: bytes an earlier run moved, left out
  // of the rate.
  void setResumedBytes(std::uint64_t bytes) { baseline_ = bytes; }

  // Any thread: the fraction done, within [0, 1].
  void report(float fraction);
  // The waiting thread: draws the current frame.
  void draw();
  // The last frame at 100% and a line break, or the quiet line. `bytes` is
  // what was moved in all; `note` is added to the quiet line.
  void finish(std::uint64_t bytes, const std::string& note = {});
  // Ends a frame that is on screen, before an error line.
  void abandon();

  // The waiting thread: the name of the phase the frame shows before its
  // bar ("md5"; empty: the transfer), with its own fraction done.
  void setPhase(std::string phase);
  // The phase's fraction done.
  void reportPhase(float fraction) { phaseFraction_ = fraction; }

  // Bytes moved before this run, as far as the first report tells.
  std::uint64_t resumedBytes() const { return baseline_.load(); }

 private:
  std::string frame(double fraction, std::size_t width) const;
  double elapsed() const;

  std::string label_;
  std::atomic<std::uint64_t> total_;
  bool drawing_;
  std::uint64_t firstStepBytes_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::atomic<float> fraction_{0.0F};
  std::atomic<bool> reported_{false};
  std::atomic<std::uint64_t> baseline_{0};
  bool onScreen_ = false;
  bool announced_ = false;  // the "resumed after" line is on screen
  std::string phase_;
  std::atomic<float> phaseFraction_{0.0F};
};

}  // namespace vok::tools
