// Motion stage. BGR to gray, with the result of cv::cvtColor(COLOR_BGR2GRAY) for 8-bit images.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_GRAY_CONVERSION_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_GRAY_CONVERSION_H_

#include <opencv2/core.hpp>

namespace target_tracker {

// Writes the gray image of the 8UC3 `bgr` into `gray`, which must have its size and be 8UC1.
// Bit for bit what cv::cvtColor gives, faster where the processor has AVX2 (cv::cvtColor
// otherwise).
void bgrToGray(const cv::Mat& bgr, cv::Mat& gray);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_GRAY_CONVERSION_H_
