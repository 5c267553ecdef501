// The square morphology on one bit per pixel against cv::dilate / cv::erode with the default
// constant border, on random masks of every small size and every radius the stage uses.
#include "tracker/internal/bit_morphology.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "tests/fast_motion/bit_plane_masks.h"
#include "tests/support/image_equality.h"

namespace {

using bit_plane_masks::imageOf;
using bit_plane_masks::planeOf;
using bit_plane_masks::randomMask;
using bit_plane_masks::where;

// Heights run 1 to 12 and then in steps of 7 up to 68, widths 1 to 12 and then in steps of 13 up
// to 194, so many masks are smaller than the square itself.
TEST(BitMorphology, SquareDilationAndErosionEqualOpenCvOnEverySmallSize) {
  std::mt19937 rng(2);
  for (int h = 1; h <= 70; h += (h < 12 ? 1 : 7))
    for (int w = 1; w <= 200; w += (w < 12 ? 1 : 13))
      for (const int radius : {1, 2, 10, 20, 31}) {
        // 0 to 11 percent: sparse enough that a small radius leaves gaps, and 0 gives an empty
        // mask.
        const int percent = static_cast<int>(rng() % 12);
        const cv::Size size(w, h);
        const cv::Mat mask = randomMask(size, percent, rng);
        // The side is odd so that the anchor is the centre: radius 20 gives 41x41.
        const cv::Mat square =
            cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * radius + 1, 2 * radius + 1));
        cv::Mat dilated, eroded;
        // With this border value pixels outside the image never decide the result, so the erosion
        // below does not eat inwards from the edges.
        cv::dilate(mask, dilated, square, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
        cv::erode(dilated, eroded, square, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                  cv::morphologyDefaultBorderValue());

        target_tracker::BitPlane plane = planeOf(mask);
        target_tracker::dilate(plane, radius);
        ASSERT_TRUE(test_support::sameBytes(imageOf(plane), dilated))
            << "dilate " << where(size, radius, percent);
        // Works on the plane already dilated in place, just as `eroded` was made from `dilated`.
        target_tracker::erode(plane, radius);
        ASSERT_TRUE(test_support::sameBytes(imageOf(plane), eroded))
            << "erode " << where(size, radius, percent);
      }
}

}  // namespace
