// The lines of the replay CSV.
#ifndef TARGET_TRACKER_TOOLS_CSV_ROWS_H_
#define TARGET_TRACKER_TOOLS_CSV_ROWS_H_

#include <cstdint>
#include <string>

#include "tracker/target_tracker.h"

// "frame,status,x,y,width,height,match_level" and a line feed.
std::string csvHeader();

// One cycle's line, read from the tracker after the cycle: the frame index (from 0), status,
// getTargetRect()'s x, y, width and height, matchLevel, in decimal, and a line feed.
std::string csvRow(int64_t frameIndex, const TargetTracker& tracker);

#endif  // TARGET_TRACKER_TOOLS_CSV_ROWS_H_
