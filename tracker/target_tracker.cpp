// Construction, destruction and the frame history of TargetTracker.
#include "tracker/target_tracker.h"

#include "tracker/internal/gray_copy.h"
#include "tracker/internal/motion_workspace.h"
#include "tracker/internal/stream_copy.h"

using target_tracker::MotionWorkspace;

TargetTracker::TargetTracker(int32_t enabledStages) : stages(enabledStages) {}

TargetTracker::~TargetTracker() {
  // Released last-declared first, as the fields would be anyway; spelled out to keep the order.
  templ.release();
  density.release();
  motionMask.release();
  prevFrame.release();
  frame.release();
}

void TargetTracker::setFrame(cv::Mat image) {
  MotionWorkspace& ws = motionWorkspace.workspace();
  ws.pixelsWillChange(frame);
  // The motion stage converts the frame to gray anyway; doing it now, on each band of the image
  // while the copy has just brought it into cache, saves reading the whole frame once more. A
  // source that overlaps the frame or the gray image is left to copyTo.
  if ((stages & STAGE_MOTION) && ws.canCopyWithGray(image, frame)) {
    ws.graySource.release();
    target_tracker::copyWithGray(image, frame, ws.gray);
    ws.graySource = frame;
    return;
  }
  image.copyTo(frame);
}

void TargetTracker::advanceHistory() {
  if (frame.data == nullptr) return;
  // Nothing reads prevFrame's pixels before the next cycle's detectMotion, and usually not even
  // then (its gray image is kept), so they are written past the caches.
  if (frame.dims == 2 && !MotionWorkspace::sharesStorage(frame, prevFrame)) {
    prevFrame.create(frame.size(), frame.type());
    target_tracker::streamCopyInBands(frame, prevFrame);
  } else {
    frame.copyTo(prevFrame);
  }
  motionWorkspace.workspace().frameBecamePrevious(frame, prevFrame);
}

cv::Rect TargetTracker::getTargetRect() const {
  return targetRect;
}
