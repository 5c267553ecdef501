// One tracking cycle, shared by the live program and the replay tool.
#ifndef TARGET_TRACKER_TRACKER_TRACKING_CYCLE_H_
#define TARGET_TRACKER_TRACKER_TRACKING_CYCLE_H_

#include <opencv2/core.hpp>

#include "tracker/target_tracker.h"

namespace target_tracker {

// setFrame(image), detectMotion(), trackByTemplate() unless the motion stage acquired the
// target, advanceHistory(). `image` (8UC3, with pixel data) is only read. The fields end as
// those four calls leave them; when a stage raises an error (the library's, out of memory, say),
// prevFrame may already hold `image`.
void runTrackingCycle(TargetTracker& tracker, const cv::Mat& image);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_TRACKING_CYCLE_H_
