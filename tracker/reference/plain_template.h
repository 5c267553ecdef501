// The template stage written as the plain sequence of OpenCV calls (cv::resize twice,
// cv::matchTemplate, cv::minMaxLoc), kept as the reference that the library's stage must equal.
#ifndef TARGET_TRACKER_TRACKER_REFERENCE_PLAIN_TEMPLATE_H_
#define TARGET_TRACKER_TRACKER_REFERENCE_PLAIN_TEMPLATE_H_

#include "tracker/target_tracker.h"

namespace target_tracker {

// What TargetTracker::trackByTemplate computes, on the same fields.
void plainTrackByTemplate(TargetTracker& tracker);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_REFERENCE_PLAIN_TEMPLATE_H_
