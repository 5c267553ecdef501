// BitPlane's storage against the bytes it stands for: packing with the strict threshold and
// unpacking, and the bounding box against cv::boundingRect, on random masks of small sizes;
// each with the AVX2 loops on and off.
#include "tracker/internal/bit_plane.h"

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

TEST(BitPlane, PackThenUnpackKeepsTheMaskAndThresholdsStrictly) {
  test_support::withAvx2OnAndOff([&] {
    const cv::Size sizes[] = {{1, 1}, {7, 3}, {63, 2}, {64, 2}, {65, 2}, {200, 5}};
    std::mt19937 rng(1);
    for (const cv::Size& size : sizes) {
      cv::Mat bytes(size, CV_8UC1);
      for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) bytes.at<uint8_t>(y, x) = rng() % 256;
      cv::Mat expected;
      cv::threshold(bytes, expected, 10, 255, cv::THRESH_BINARY);
      EXPECT_TRUE(test_support::sameBytes(imageOf(planeOf(bytes)), expected)) << where(size, 0, 0);
    }
  });
}

// Every threshold's edge, the bytes either side of it and those of the sign bit, on rows of
// whole words and of a part word.
TEST(BitPlane, PackThresholdsStrictlyAtEveryLevel) {
  test_support::withAvx2OnAndOff([&] {
    std::mt19937 rng(2);
    for (const int threshold : {0, 1, 10, 126, 127, 128, 129, 254, 255})
      for (const int width : {64, 130, 200}) {
        cv::Mat bytes(3, width, CV_8UC1);
        for (int y = 0; y < bytes.rows; ++y)
          for (int x = 0; x < width; ++x) {
            const int near = threshold + static_cast<int>(rng() % 3) - 1;
            bytes.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>(y == 0 ? near : rng() % 256);
          }
        target_tracker::BitPlane plane;
        plane.create(bytes.rows, width);
        for (int y = 0; y < bytes.rows; ++y)
          plane.packRowAbove(y, bytes.ptr<uint8_t>(y), static_cast<uint8_t>(threshold));
        cv::Mat expected;
        cv::threshold(bytes, expected, threshold, 255, cv::THRESH_BINARY);
        EXPECT_TRUE(test_support::sameBytes(imageOf(plane), expected))
            << "threshold " << threshold << ", width " << width;
      }
  });
}

TEST(BitPlane, BoundingBoxHoldsEverySetPixel) {
  test_support::withAvx2OnAndOff([&] {
    std::mt19937 rng(3);
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(70, 9), cv::Size(129, 40)})
      for (const int percent : {0, 1, 3, 50}) {
        const cv::Mat mask = randomMask(size, percent, rng);
        EXPECT_EQ(planeOf(mask).boundingBox(), cv::boundingRect(mask)) << where(size, 0, percent);
      }
  });
}

}  // namespace
