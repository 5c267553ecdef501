// The motion stage written as the plain sequence of OpenCV calls, one call per step, kept beside
// the tests and the benchmark as the reference that the library's motion stage must equal.
#ifndef TARGET_TRACKER_TRACKER_REFERENCE_PLAIN_MOTION_H_
#define TARGET_TRACKER_TRACKER_REFERENCE_PLAIN_MOTION_H_

#include <opencv2/core.hpp>

#include "tracker/target_tracker.h"

namespace target_tracker {

// What TargetTracker::computeDensity computes: into tracker.density.
void plainComputeDensity(TargetTracker& tracker, cv::Mat mask);
// What TargetTracker::detectMotion computes, on the same fields.
void plainDetectMotion(TargetTracker& tracker);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_REFERENCE_PLAIN_MOTION_H_
