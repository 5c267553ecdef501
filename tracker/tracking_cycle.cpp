// One tracking cycle: the template stage only backs up a motion stage that found nothing.
#include "tracker/tracking_cycle.h"

namespace target_tracker {

void runTrackingCycle(TargetTracker& tracker, const cv::Mat& image) {
  tracker.setFrame(image);
  tracker.detectMotion();
  if (!(tracker.status & TargetTracker::STATUS_DETECTED)) tracker.trackByTemplate();
  tracker.advanceHistory();
}

}  // namespace target_tracker
