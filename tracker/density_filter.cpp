// The motion density filter: how many moving pixels each 5x5 neighbourhood holds.
#include <opencv2/imgproc.hpp>

#include "tracker/internal/box_count.h"
#include "tracker/target_tracker.h"

void TargetTracker::computeDensity(cv::Mat mask) {
  cv::Mat image_bin;
  if (mask.type() != CV_8UC1 || mask.empty()) {
    // Not a motion mask: the general filter, which keeps the input's depth and channels.
    mask.copyTo(image_bin);
    cv::threshold(image_bin, image_bin, 10, 1, cv::THRESH_BINARY);
    // Not normalised: the filter counts, it does not average.
    cv::Mat Kernel(5, 5, CV_8UC1, cv::Scalar(1));
    cv::filter2D(image_bin, density, image_bin.depth(), Kernel, cv::Point(-1, -1), 0,
                 cv::BORDER_DEFAULT);
    return;
  }
  // The threshold writes a new image, so the caller's pixels stay untouched.
  cv::threshold(mask, image_bin, 10, 1, cv::THRESH_BINARY);
  density.create(mask.size(), CV_8UC1);
  target_tracker::countOnes5x5(image_bin, density, 0, mask.rows);
}
