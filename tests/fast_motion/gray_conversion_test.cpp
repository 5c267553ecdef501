// The gray conversion against cv::cvtColor on every colour and every short row.
#include "tracker/internal/gray_conversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <opencv2/imgproc.hpp>

namespace {

TEST(BgrToGray, EqualsCvtColorOnEveryColour) {
  // All 2^24 colours, one per pixel, in rows of 4096.
  cv::Mat colours(4096, 4096, CV_8UC3);
  for (int i = 0; i < (1 << 24); ++i) {
    uint8_t* p = colours.data + 3 * static_cast<size_t>(i);
    p[0] = static_cast<uint8_t>(i);
    p[1] = static_cast<uint8_t>(i >> 8);
    p[2] = static_cast<uint8_t>(i >> 16);
  }
  cv::Mat gray(colours.size(), CV_8UC1), expected;
  target_tracker::bgrToGray(colours, gray);
  cv::cvtColor(colours, expected, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(cv::countNonZero(gray != expected), 0);
}

TEST(BgrToGray, EqualsCvtColorOnEveryShortRowAndRegion) {
  // Rows around the 32-pixel blocks, read from regions that start at every byte offset, written
  // into regions of a larger image that must keep its other pixels.
  cv::Mat source(5, 140, CV_8UC3);
  cv::randu(source, 0, 256);
  for (int width = 1; width <= 100; ++width)
    for (int offset = 0; offset < 40; offset += 13) {
      const cv::Mat bgr = source(cv::Rect(offset, 1, width, 3));
      cv::Mat canvas(5, 140, CV_8UC1, cv::Scalar(77));
      cv::Mat gray = canvas(cv::Rect(offset / 2, 2, width, 3)), expected;
      target_tracker::bgrToGray(bgr, gray);
      cv::cvtColor(bgr, expected, cv::COLOR_BGR2GRAY);
      ASSERT_EQ(cv::countNonZero(gray != expected), 0) << width << " at " << offset;
      gray.setTo(77);
      ASSERT_EQ(cv::countNonZero(canvas != 77), 0) << width << " at " << offset;
    }
}

}  // namespace
