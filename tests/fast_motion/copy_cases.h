// Images and sizes for the tests of the frame copies.
#ifndef TARGET_TRACKER_TESTS_FAST_MOTION_COPY_CASES_H_
#define TARGET_TRACKER_TESTS_FAST_MOTION_COPY_CASES_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

namespace copy_cases {

inline cv::Mat randomImage(const cv::Size& size, int type, uint32_t seed) {
  cv::Mat image(size, type);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

inline std::string sizeName(const cv::Size& s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// Sizes around the band height of the fused copy (65536 pixels) and the 64-byte store blocks.
inline const cv::Size kSizes[] = {{1, 1},     {5, 3},     {21, 7},    {22, 9},    {64, 1},
                                  {65, 2},    {1, 300},   {256, 256}, {256, 257}, {1023, 65},
                                  {1000, 70}, {3000, 23}, {70000, 2}, {641, 479}};

}  // namespace copy_cases

#endif  // TARGET_TRACKER_TESTS_FAST_MOTION_COPY_CASES_H_
