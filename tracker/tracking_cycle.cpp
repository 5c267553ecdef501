// One tracking cycle: the template stage only backs up a motion stage that found nothing.
#include "tracker/tracking_cycle.h"

#include <opencv2/core/utility.hpp>

#include "tracker/internal/gray_copy.h"
#include "tracker/internal/motion_stage.h"
#include "tracker/internal/motion_workspace.h"

namespace target_tracker {

namespace {

// Whether this cycle may write the image into prevFrame as well as into frame before the stages
// run: only when the motion stage will read the previous frame's kept gray image and never
// prevFrame's pixels (nothing else in the cycle reads them), the fields have the image's size
// and type, and the image shares storage with none of the buffers written. Trusting the kept
// gray image means prevFrame's buffer has no other holder, so frame cannot share it; and the
// gray images are 8UC1, so neither field can be one of them.
bool canFillHistoryFirst(const TargetTracker& tracker, const MotionWorkspace& ws,
                         const cv::Mat& image) {
  const cv::Mat& frame = tracker.frame;
  const cv::Mat& prevFrame = tracker.prevFrame;
  return (tracker.stages & TargetTracker::STAGE_MOTION) && image.dims == 2 &&
         image.type() == CV_8UC3 && !image.empty() && prevFrame.size() == image.size() &&
         prevFrame.type() == image.type() && frame.size() == image.size() &&
         frame.type() == image.type() && ws.hasPrevGrayOf(prevFrame) &&
         ws.prevGray.size() == image.size() && ws.prevGray.type() == CV_8UC1 &&
         !MotionWorkspace::sharesStorage(image, frame) &&
         !MotionWorkspace::sharesStorage(image, prevFrame) &&
         !MotionWorkspace::sharesStorage(image, ws.gray) &&
         !MotionWorkspace::sharesStorage(image, ws.prevGray);
}

// Both stages, as every cycle runs them. With `image`, the motion stage also copies it into both
// frames, in its own pass.
void runStages(TargetTracker& tracker, const cv::Mat* image = nullptr) {
  if (image)
    copyAndDetectMotion(tracker, *image);
  else
    tracker.detectMotion();
  if (!(tracker.status & TargetTracker::STATUS_DETECTED)) tracker.trackByTemplate();
}

}  // namespace

void runTrackingCycle(TargetTracker& tracker, const cv::Mat& image) {
  MotionWorkspace& ws = tracker.motionWorkspace.workspace();
  if (!canFillHistoryFirst(tracker, ws, image)) {
    tracker.setFrame(image);
    runStages(tracker);
    tracker.advanceHistory();
    return;
  }
  // What setFrame and advanceHistory copy, and the motion stage, from one read of the image:
  // prevFrame already holds this frame while the stages run, and the motion stage compares with
  // the previous frame's kept gray image, which the workspace still trusts for prevFrame's
  // buffer. On one thread there is no wake-up of other threads to save, and the one pass would
  // convert the rows below each strip twice: the copy comes first, on its own.
  const bool onePass = cv::getNumThreads() > 1;
  if (!onePass) {
    ws.graySource.release();
    copyTwiceWithGray(image, tracker.frame, tracker.prevFrame, ws.gray);
    ws.graySource = tracker.frame;
  }
  try {
    runStages(tracker, onePass ? &image : nullptr);
  } catch (...) {
    // prevFrame no longer matches the kept gray image: trust neither.
    ws.forget();
    throw;
  }
  ws.frameBecamePrevious(tracker.frame, tracker.prevFrame);
}

}  // namespace target_tracker
