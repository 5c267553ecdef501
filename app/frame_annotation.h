// Drawing a cycle's outcome into the shown frame.
#ifndef TARGET_TRACKER_APP_FRAME_ANNOTATION_H_
#define TARGET_TRACKER_APP_FRAME_ANNOTATION_H_

#include <opencv2/core.hpp>

#include "tracker/target_tracker.h"

// Draws into `image` (8UC3, in place): the green "Match Cfdlevl:<level>" while STATUS_MATCHED
// is set, the red "Target Lost" while status is 0, then the green outline of getTargetRect(),
// which a zero-size rectangle leaves invisible. Only reads the tracker.
void annotateFrame(cv::Mat image, const TargetTracker& tracker);

#endif  // TARGET_TRACKER_APP_FRAME_ANNOTATION_H_
