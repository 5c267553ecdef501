// One cycle of the driver made of the plain-call stages only: the baseline of the benchmark and
// the reference of the equality tests and the fuzzer.
#ifndef TARGET_TRACKER_TRACKER_REFERENCE_PLAIN_TRACKING_CYCLE_H_
#define TARGET_TRACKER_TRACKER_REFERENCE_PLAIN_TRACKING_CYCLE_H_

#include <opencv2/core.hpp>

#include "tracker/target_tracker.h"

namespace target_tracker {

// setFrame(image), plainDetectMotion, plainTrackByTemplate unless the motion stage acquired
// the target, advanceHistory().
void plainTrackingCycle(TargetTracker& tracker, const cv::Mat& image);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_REFERENCE_PLAIN_TRACKING_CYCLE_H_
