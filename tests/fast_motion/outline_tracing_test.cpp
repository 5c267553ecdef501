// The outline tracing on the bit plane against cv::findContours(RETR_EXTERNAL,
// CHAIN_APPROX_NONE) on the unpacked mask: the same outlines, point for point and in order, for
// whole masks and for areas of them, on every small mask shape and on made scenes that strain
// the marks (rings with blobs inside, one-pixel lines, diagonal chains, spirals, shapes on the
// area's and the words' edges).
#include "tracker/internal/outline_tracing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "tracker/internal/bit_plane.h"

namespace {

using Outlines = std::vector<std::vector<cv::Point>>;

target_tracker::BitPlane planeOf(const cv::Mat& mask) {
  target_tracker::BitPlane plane;
  plane.create(mask.rows, mask.cols);
  for (int y = 0; y < mask.rows; ++y) plane.packRowAbove(y, mask.ptr<uint8_t>(y), 0);
  return plane;
}

Outlines openCvOutlines(const cv::Mat& mask, const cv::Rect& area) {
  Outlines outlines;
  cv::findContours(mask(area).clone(), outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE,
                   area.tl());
  return outlines;
}

std::string describe(const cv::Mat& mask, const cv::Rect& area) {
  std::string text = std::to_string(mask.cols) + "x" + std::to_string(mask.rows) + " area " +
                     std::to_string(area.x) + "," + std::to_string(area.y) + " " +
                     std::to_string(area.width) + "x" + std::to_string(area.height);
  if (mask.total() <= 100) {
    for (int y = 0; y < mask.rows; ++y) {
      text += "\n";
      for (int x = 0; x < mask.cols; ++x) text += mask.at<uint8_t>(y, x) ? '#' : '.';
    }
  }
  return text;
}

void expectSameOutlines(const cv::Mat& mask, const cv::Rect& area) {
  ASSERT_EQ(target_tracker::traceOuterOutlines(planeOf(mask), area), openCvOutlines(mask, area))
      << describe(mask, area);
}

// Every mask of up to 4x4 pixels, and random ones of every size up to 9x9 at three fillings:
// all the small shapes the marks and the scan can meet.
TEST(OutlineTracing, EqualsFindContoursOnEverySmallMask) {
  for (int rows = 1; rows <= 4; ++rows)
    for (int cols = 1; cols <= 4; ++cols)
      for (int bits = 0; bits < (1 << (rows * cols)); ++bits) {
        cv::Mat mask(rows, cols, CV_8UC1);
        for (int i = 0; i < rows * cols; ++i) mask.data[i] = (bits >> i) & 1 ? 255 : 0;
        expectSameOutlines(mask, cv::Rect(0, 0, cols, rows));
      }
  std::mt19937 rng(11);
  for (int rows = 1; rows <= 9; ++rows)
    for (int cols = 1; cols <= 9; ++cols)
      for (const int percent : {25, 50, 75})
        for (int trial = 0; trial < 40; ++trial) {
          cv::Mat mask(rows, cols, CV_8UC1);
          for (size_t i = 0; i < mask.total(); ++i)
            mask.data[i] = static_cast<int>(rng() % 100) < percent ? 255 : 0;
          expectSameOutlines(mask, cv::Rect(0, 0, cols, rows));
        }
}

// Made scenes on masks whose sides and areas fall around the 64-pixel words, traced whole and
// in random areas (an area cuts blobs, as findContours on a region of the mask does).
TEST(OutlineTracing, EqualsFindContoursOnMadeScenesAndAreas) {
  std::mt19937 rng(12);
  const int sides[] = {1, 2, 63, 64, 65, 127, 128, 129, 200};
  for (int trial = 0; trial < 2000; ++trial) {
    const cv::Size size(sides[rng() % 9], sides[rng() % 9]);
    cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
    const cv::Scalar set(255);
    auto somewhere = [&] { return cv::Point(rng() % size.width, rng() % size.height); };
    for (int n = rng() % 8; n > 0; --n) {
      const cv::Point p = somewhere();
      switch (rng() % 6) {
        case 0:  // a ring, often with a blob inside
          cv::rectangle(mask, cv::Rect(p, cv::Size(3 + rng() % 30, 3 + rng() % 30)), set, 1);
          if (rng() % 2)
            mask.at<uint8_t>(std::min(p.y + 2, size.height - 1),
                             std::min(p.x + 2, size.width - 1)) = 255;
          break;
        case 1:  // a filled box
          cv::rectangle(mask, cv::Rect(p, cv::Size(1 + rng() % 40, 1 + rng() % 20)), set,
                        cv::FILLED);
          break;
        case 2:  // a one-pixel line, any slope
          cv::line(mask, p, somewhere(), set, 1, cv::LINE_8);
          break;
        case 3:  // a diagonal chain of pixels touching at corners
          for (int k = 0; k < 10; ++k) {
            const cv::Point q = p + cv::Point(k, k % 2 ? k : -k / 2);
            if (q.inside(cv::Rect(0, 0, size.width, size.height))) mask.at<uint8_t>(q) = 255;
          }
          break;
        case 4:  // a spiral-like ring in a ring
          cv::rectangle(mask, cv::Rect(p, cv::Size(12, 12)), set, 1);
          cv::rectangle(mask, cv::Rect(p + cv::Point(3, 3), cv::Size(6, 6)), set, 1);
          cv::line(mask, p + cv::Point(0, 6), p + cv::Point(3, 6), set);
          break;
        default:  // noise
          for (int k = rng() % 60; k > 0; --k) mask.at<uint8_t>(somewhere()) = 255;
      }
    }
    expectSameOutlines(mask, cv::Rect(0, 0, size.width, size.height));
    for (int k = 0; k < 3; ++k) {
      const int x = rng() % size.width, y = rng() % size.height;
      const cv::Rect area(x, y, 1 + rng() % (size.width - x), 1 + rng() % (size.height - y));
      expectSameOutlines(mask, area);
    }
  }
}

TEST(OutlineTracing, AnEmptyAreaOrMaskHasNoOutline) {
  const cv::Mat mask(70, 70, CV_8UC1, cv::Scalar(0));
  EXPECT_TRUE(target_tracker::traceOuterOutlines(planeOf(mask), cv::Rect(0, 0, 70, 70)).empty());
  EXPECT_TRUE(target_tracker::traceOuterOutlines(planeOf(mask), cv::Rect(5, 5, 0, 3)).empty());
}

}  // namespace
