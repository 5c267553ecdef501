// One tracking cycle, shared by the live program and the replay tool.
//
// Thread safety: as for TargetTracker's own calls (tracker/target_tracker.h): cycles of distinct
// trackers may run on distinct threads at once, cycles of one tracker may not overlap, and
// `image` may be read by other threads meanwhile but not written. The cycle runs its work on
// OpenCV's thread pool and uses the process-wide state that target_tracker.h lists.
#ifndef TARGET_TRACKER_TRACKER_TRACKING_CYCLE_H_
#define TARGET_TRACKER_TRACKER_TRACKING_CYCLE_H_

#include <opencv2/core.hpp>

#include "tracker/frame_preparer.h"
#include "tracker/target_tracker.h"

namespace target_tracker {

// setFrame(image), detectMotion(), trackByTemplate() unless the motion stage acquired the
// target, advanceHistory(). `image` (8UC3, with pixel data) is only read. The fields end as
// those four calls leave them; when a stage raises an error (the library's, out of memory, say),
// prevFrame may already hold `image`.
void runTrackingCycle(TargetTracker& tracker, const cv::Mat& image);

// The same cycle for a frame prepared ahead (tracker/frame_preparer.h): every field ends as
// runTrackingCycle(tracker, prepared.image()) would leave it, but `frame` and `prevFrame` take
// over the prepared buffers (nothing else holds them; the buffers they held are released), and
// the motion stage uses the prepared mask when it was made against the pixels prevFrame holds:
// the frame prepared just before this one, by the same preparer, whose cycle was this
// tracker's last, with prevFrame not assigned or written since (the rule of
// tracker/motion_cache.h). `prepared` must not be empty; it is empty afterwards, also when a
// stage raises an error, after which the fields are as the other cycle leaves them then.
void runTrackingCycle(TargetTracker& tracker, PreparedFrame&& prepared);

// For the tests only: whether that cycle would use the prepared mask.
bool TEST_usesPreparedMask(TargetTracker& tracker, const PreparedFrame& prepared);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_TRACKING_CYCLE_H_
