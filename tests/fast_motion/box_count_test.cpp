// The 5x5 count against cv::filter2D with the mirrored border, on random masks of every small
// size and of every width up to 140, filled in two row ranges as the strips fill it; each with
// the AVX2 loops on and off.
#include "tracker/internal/box_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "tests/fast_motion/bit_plane_masks.h"
#include "tests/support/avx2_switch.h"
#include "tests/support/image_equality.h"

namespace {

using bit_plane_masks::imageOf;
using bit_plane_masks::planeOf;
using bit_plane_masks::randomMask;
using bit_plane_masks::where;

// countOnes5x5 over a random mask of `size`, in two row ranges as the strips fill it, against
// filter2D with the mirrored border.
void expectCountEqualsFilter2D(cv::Size size, std::mt19937& rng) {
  const cv::Mat kernel(5, 5, CV_8UC1, cv::Scalar(1));
  cv::Mat ones;
  cv::threshold(randomMask(size, static_cast<int>(rng() % 100), rng), ones, 10, 1,
                cv::THRESH_BINARY);
  cv::Mat expected, counts(size, CV_8UC1);
  cv::filter2D(ones, expected, CV_8U, kernel, cv::Point(-1, -1), 0, cv::BORDER_DEFAULT);
  target_tracker::countOnes5x5(ones, counts, 0, size.height / 2);
  target_tracker::countOnes5x5(ones, counts, size.height / 2, size.height);
  ASSERT_TRUE(test_support::sameBytes(counts, expected)) << where(size, 2, 0);
}

TEST(CountOnes5x5, EqualsFilter2DWithTheMirroredBorderOnEverySmallSize) {
  test_support::withAvx2OnAndOff([&] {
    std::mt19937 rng(4);
    for (int h = 1; h <= 40; ++h)
      for (int w = 1; w <= 40; ++w) {
        expectCountEqualsFilter2D(cv::Size(w, h), rng);
        if (HasFatalFailure()) return;
      }
  });
}

// Wide enough for every tail of the 32- and 16-byte loops, on a few heights.
TEST(CountOnes5x5, EqualsFilter2DOnEveryWidthUpTo140) {
  test_support::withAvx2OnAndOff([&] {
    std::mt19937 rng(5);
    for (const int h : {1, 2, 3, 5, 6, 23})
      for (int w = 41; w <= 140; ++w) {
        expectCountEqualsFilter2D(cv::Size(w, h), rng);
        if (HasFatalFailure()) return;
      }
  });
}

}  // namespace
