#include "tools/csv_rows.h"

#include <cinttypes>
#include <cstdio>

std::string csvHeader() {
  return "frame,status,x,y,width,height,match_level\n";
}

std::string csvRow(int64_t frameIndex, const TargetTracker& tracker) {
  const cv::Rect rect = tracker.getTargetRect();
  char line[160];
  std::snprintf(line, sizeof line, "%" PRId64 ",%" PRId32 ",%d,%d,%d,%d,%" PRId32 "\n", frameIndex,
                tracker.status, rect.x, rect.y, rect.width, rect.height, tracker.matchLevel);
  return line;
}
