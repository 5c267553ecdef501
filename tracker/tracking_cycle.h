// One tracking cycle, shared by the live program and the replay tool.
//
// Thread safety: as for TargetTracker's own calls (tracker/target_tracker.h): cycles of distinct
// trackers may run on distinct threads at once, cycles of one tracker may not overlap, and
// `image` may be read by other threads meanwhile but not written. The cycle runs its work on
// OpenCV's thread pool and uses the process-wide state that target_tracker.h lists.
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
