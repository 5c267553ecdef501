// The gray-image cache of the motion stage: which frame buffer each gray image belongs to.
#include "tracker/internal/motion_workspace.h"

#include <utility>

namespace target_tracker {

void MotionWorkspace::pixelsWillChange(const cv::Mat& image) {
  if (sharesStorage(graySource, image)) graySource.release();
  if (sharesStorage(prevGraySource, image)) prevGraySource.release();
  if (sharesStorage(preparedPrevSource, image)) preparedPrevSource.release();
}

void MotionWorkspace::frameBecamePrevious(const cv::Mat& frame, const cv::Mat& prevFrame) {
  if (isSource(graySource, frame)) {
    std::swap(gray, prevGray);  // the old previous gray's storage is reused next cycle
    prevGraySource = prevFrame;
  } else {
    prevGraySource.release();
  }
  graySource.release();
  preparedPrevSource.release();
}

void MotionWorkspace::forget() {
  graySource.release();
  prevGraySource.release();
  preparedPrevSource.release();
}

}  // namespace target_tracker
