/*
 * Formats a frame count and elapsed time as one line and redraws it in place. update() stores
 * every count but limits how often it draws; finish() draws the last stored count and ends the
 * line. Time runs from construction, so the rate is a whole-run average.
 */
#include "tools/progress_bar.h"

#include <cinttypes>
#include <cmath>

namespace {

constexpr int kBarWidth = 24;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// Rounds up before choosing the format, so 3599.2 s gives "1:00:00", not "59:60".
std::string clockText(double seconds) {
  const int64_t s = static_cast<int64_t>(std::ceil(seconds));
  char text[48];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%" PRId64 ":%02d:%02d", s / 3600,
                  static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(s / 60), static_cast<int>(s % 60));
  }
  return text;
}

}  // namespace

std::string progressLine(int64_t done, int64_t total, double seconds) {
  const double fps = seconds > 0 ? done / seconds : 0;
  char text[160];
  if (total <= 0 || done > total) {
    std::snprintf(text, sizeof text, "%" PRId64 " frames, %.1f fps, %s elapsed", done, fps,
                  clockText(seconds).c_str());
    return text;
  }
  // Multiplies before the integer division: 24 * 312 / 795 gives 9. The check above rules out a
  // zero divisor and keeps this within kBarWidth, so the dash count cannot go negative.
  const int filled = static_cast<int>(kBarWidth * done / total);
  const std::string bar =
      "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "]";
  const std::string left = fps > 0 ? clockText((total - done) / fps) : "?";
  std::snprintf(text, sizeof text, "%s %" PRId64 "/%" PRId64 " frames, %.1f fps, %s left",
                bar.c_str(), done, total, fps, left.c_str());
  return text;
}

// start_ must stay declared before lastDraw_, which copies it.
ProgressBar::ProgressBar(std::FILE* out, bool enabled, int64_t total)
    : out_(out),
      enabled_(enabled),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

void ProgressBar::update(int64_t done) {
  done_ = done;
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // Without drawn_, a first update within the interval would draw nothing.
  if (drawn_ && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  draw();
}

void ProgressBar::finish() {
  if (!enabled_ || finished_ || !drawn_) return;
  finished_ = true;
  draw();
  std::fputc('\n', out_);
  std::fflush(out_);
}

void ProgressBar::draw() {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // "\033[K" clears what a longer earlier line left on the right.
  std::fprintf(out_, "\r%s\033[K", progressLine(done_, total_, seconds).c_str());
  std::fflush(out_);
  drawn_ = true;
}
