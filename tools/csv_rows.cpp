/*
 * Builds the text of the CSV header and rows, with times trimmed to their shortest form.
 */
#include "tools/csv_rows.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

std::string csvHeader() {
  return "frame,status,x,y,width,height,match_level,time_ms\n";
}

std::string formatMilliseconds(double ms) {
  if (!std::isfinite(ms)) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", ms);
  // Trailing zeros go first, then a bare point: "100.000" becomes "100." and then "100".
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  // A tiny negative such as -0.0004 prints as "-0.000" and trims to "-0".
  return out == "-0" ? "0" : out;
}

std::string csvRow(int64_t frameIndex, const TargetTracker& tracker, double timeMs) {
  const cv::Rect rect = tracker.getTargetRect();
  char line[160];
  std::snprintf(line, sizeof line, "%" PRId64 ",%" PRId32 ",%d,%d,%d,%d,%" PRId32 ",", frameIndex,
                tracker.status, rect.x, rect.y, rect.width, rect.height, tracker.matchLevel);
  return line + formatMilliseconds(timeMs) + "\n";
}
