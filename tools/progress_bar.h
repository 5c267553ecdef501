// The progress line that a replay draws on a terminal.
#ifndef TARGET_TRACKER_TOOLS_PROGRESS_BAR_H_
#define TARGET_TRACKER_TOOLS_PROGRESS_BAR_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

// The text of the line after `done` frames in `seconds`, for example
// "[#########---------------] 312/795 frames, 54.1 fps, 0:09 left". When `total` is not
// known (0 or less: a camera, a live stream) or turns out too small, the time since the start
// instead: "312 frames, 54.1 fps, 0:06 elapsed". The rate is 0 until time has passed, and the
// time left is "?" while the rate is 0.
std::string progressLine(int64_t done, int64_t total, double seconds);

// Redraws progressLine in place (carriage return) on `out`, or draws nothing at all when not
// `enabled`, as when standard error is not a terminal.
class ProgressBar {
 public:
  ProgressBar(std::FILE* out, bool enabled, int64_t total);

  // `done` frames are done. Redraws at most ten times a second.
  void update(int64_t done);
  // Draws the final state and ends the line, so that what follows starts on a line of its
  // own; does nothing when nothing was drawn yet, or the second time.
  void finish();

 private:
  void draw();

  std::FILE* out_;
  bool enabled_;
  int64_t total_;
  int64_t done_ = 0;
  bool drawn_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

#endif  // TARGET_TRACKER_TOOLS_PROGRESS_BAR_H_
