// Masks and bit planes made for the tests of the bit-plane passes.
#ifndef TARGET_TRACKER_TESTS_FAST_MOTION_BIT_PLANE_MASKS_H_
#define TARGET_TRACKER_TESTS_FAST_MOTION_BIT_PLANE_MASKS_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <random>
#include <string>

#include "tracker/internal/bit_plane.h"

namespace bit_plane_masks {

// 0/255 with about `percent` of the pixels set, in clumps so that runs cross word boundaries.
inline cv::Mat randomMask(const cv::Size& size, int percent, std::mt19937& rng) {
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x)
      if (static_cast<int>(rng() % 100) < percent) mask.at<uint8_t>(y, x) = 255;
  return mask;
}

inline target_tracker::BitPlane planeOf(const cv::Mat& mask) {
  target_tracker::BitPlane plane;
  plane.create(mask.rows, mask.cols);
  for (int y = 0; y < mask.rows; ++y) plane.packRowAbove(y, mask.ptr<uint8_t>(y), 10);
  return plane;
}

inline cv::Mat imageOf(const target_tracker::BitPlane& plane) {
  cv::Mat image;
  plane.unpackTo(image);
  return image;
}

inline std::string where(const cv::Size& size, int radius, int percent) {
  return std::to_string(size.width) + "x" + std::to_string(size.height) + " radius " +
         std::to_string(radius) + " fill " + std::to_string(percent) + "%";
}

}  // namespace bit_plane_masks

#endif  // TARGET_TRACKER_TESTS_FAST_MOTION_BIT_PLANE_MASKS_H_
