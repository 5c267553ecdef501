// Motion stage. Counting set pixels in 5x5 neighbourhoods, the density filter's arithmetic.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_BOX_COUNT_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_BOX_COUNT_H_

#include <opencv2/core.hpp>

namespace target_tracker {

// For rows [rowBegin, rowEnd) of `counts`: the sum of `ones` (8UC1, every pixel 0 or 1) over
// the 5x5 window centred on each pixel, the window mirrored at the image edge without repeating
// the edge pixel (cv::BORDER_REFLECT_101). `counts` must already be 8UC1 of ones' size; rows
// are independent, so disjoint row ranges may be filled in parallel.
void countOnes5x5(const cv::Mat& ones, cv::Mat& counts, int rowBegin, int rowEnd);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_BOX_COUNT_H_
