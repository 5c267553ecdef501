// Motion stage, fused with the cycle's copy of the image into both frames.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_MOTION_STAGE_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_MOTION_STAGE_H_

#include <opencv2/core.hpp>

#include "tracker/target_tracker.h"

namespace target_tracker {

// image.copyTo(t.frame), image.copyTo(t.prevFrame) and then t.detectMotion(), with every field
// as those leave it, in one pass over the image on OpenCV's threads: each strip of rows is
// copied, converted to gray and counted while it is in cache, and each band of the mask is
// cleaned as soon as the rows it reads are counted. Only for what the cycle's fast path has
// checked: the motion stage on, `image` 8UC3 and sharing storage with no field or gray image,
// both frames already of its size and type, and the workspace's previous gray image that of the
// previous frame, which it compares with.
void copyAndDetectMotion(TargetTracker& t, const cv::Mat& image);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_MOTION_STAGE_H_
