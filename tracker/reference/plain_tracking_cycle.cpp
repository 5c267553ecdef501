/*
 * Runs one image through the reference stages, which hand their results on in the tracker's
 * fields.
 */
#include "tracker/reference/plain_tracking_cycle.h"

#include "tracker/reference/plain_motion.h"
#include "tracker/reference/plain_template.h"

namespace target_tracker {

void plainTrackingCycle(TargetTracker& t, const cv::Mat& image) {
  t.setFrame(image);
  plainDetectMotion(t);
  if (!(t.status & TargetTracker::STATUS_DETECTED)) plainTrackByTemplate(t);
  // Comes last because the motion stage compares against the old prevFrame.
  t.advanceHistory();
}

}  // namespace target_tracker
