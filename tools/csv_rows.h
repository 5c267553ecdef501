// The lines of the replay CSV.
#ifndef TARGET_TRACKER_TOOLS_CSV_ROWS_H_
#define TARGET_TRACKER_TOOLS_CSV_ROWS_H_

#include <cstdint>
#include <string>

#include "tracker/target_tracker.h"

// "frame,status,x,y,width,height,match_level,time_ms" and a line feed.
std::string csvHeader();

// One cycle's line, read from the tracker after the cycle: the frame index (from 0), status,
// getTargetRect()'s x, y, width and height, matchLevel, in decimal, then the frame's time in
// milliseconds (formatMilliseconds), and a line feed.
std::string csvRow(int64_t frameIndex, const TargetTracker& tracker, double timeMs);

// `ms` with at most three decimals and no trailing zeros ("0", "100", "33.367", "-40.5");
// empty when it is not a finite number.
std::string formatMilliseconds(double ms);

// Half the precision of formatMilliseconds: a source's times such as 5899.9999 ms count as the
// 5900 its row shows wherever times are compared with a span.
constexpr double kRowTimeSlackMs = 0.0005;

#endif  // TARGET_TRACKER_TOOLS_CSV_ROWS_H_
