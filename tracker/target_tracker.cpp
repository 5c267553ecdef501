// Construction, destruction and the frame history of TargetTracker.
#include "tracker/target_tracker.h"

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
  motionWorkspace.pixelsWillChange(frame);
  image.copyTo(frame);
}

void TargetTracker::advanceHistory() {
  if (frame.data == nullptr) return;
  frame.copyTo(prevFrame);
  motionWorkspace.frameBecamePrevious(frame, prevFrame);
}

cv::Rect TargetTracker::getTargetRect() const {
  return targetRect;
}
