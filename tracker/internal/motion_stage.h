// Motion stage. The one pass that runs it, from wherever the current frame's gray rows come.
//
// Thread safety: runs on OpenCV's threads and needs the tracker to itself.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_MOTION_STAGE_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_MOTION_STAGE_H_

#include <opencv2/core.hpp>

#include "tracker/internal/outline_tracing.h"
#include "tracker/target_tracker.h"

namespace target_tracker {

// Where the pass takes the two gray images from. By default both are the workspace's kept ones,
// which the trust rule (MotionWorkspace::trustsGrayOf, trustsPrevGrayOf) must allow.
struct MotionSource {
  // Copy this image into both t.frame and t.prevFrame and convert it on the way, comparing with
  // the kept gray image of the previous frame: the cycle's fast road, which
  // MotionWorkspace::canFillHistoryFirst allows. Lifetime: read during the pass only.
  const cv::Mat* image = nullptr;
  bool imageIntoPrevFrameToo = true;  // false: `image` is copied into t.frame alone
  bool convertFrame = false;          // convert t.frame rather than read the kept gray image
  bool convertPrevFrame = false;      // convert t.prevFrame likewise
  // When set, the outlines of the cleaned mask are moved here and the candidate is not judged:
  // a frame prepared ahead of its cycle (tracker/frame_preparer.h), judged by the cycle.
  Outlines* outlinesOnly = nullptr;
};

// The motion stage on frames of the same size and type, 8UC3 (detectMotion checks that; the
// fast road's image has it): the gray images, the mask of changed pixels and its 5x5 count,
// each band of the mask cleaned as soon as the rows it reads are counted, and the outlines
// traced part by part, in one pass over strips of rows on OpenCV's threads (or on this one);
// then the candidate is validated (unless `outlinesOnly`). Leaves every field as detectMotion
// does, and the workspace trusting the gray images it made or read.
void runMotionPass(TargetTracker& t, const MotionSource& source);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_MOTION_STAGE_H_
