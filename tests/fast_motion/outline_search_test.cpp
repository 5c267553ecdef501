// The cutting of a mask into parts that no blob spans, and the outlines traced part by part
// against cv::findContours of the whole mask.
#include "tracker/internal/outline_search.h"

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

// The motion stage traces the outlines part by part on several threads: the parts must hold
// every set pixel with no blob in two of them, and the outlines traced part by part must be
// OpenCV's outlines of the whole mask, point for point and in order.
TEST(OutlineSearch, SeparatePartsTracedApartGiveTheWholeMasksOutlines) {
  std::mt19937 rng(5);
  using Outlines = std::vector<std::vector<cv::Point>>;
  int split = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const cv::Size size(1 + rng() % 300, 1 + rng() % 300);
    cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
    for (int n = rng() % 14; n > 0; --n) {
      const cv::Rect r(rng() % size.width, rng() % size.height, 1 + rng() % 40, 1 + rng() % 30);
      cv::rectangle(mask, r, cv::Scalar(255), rng() % 3 == 0 ? 2 : cv::FILLED);  // rings too
    }
    for (int n = rng() % 20; n > 0; --n)
      mask.at<uint8_t>(rng() % size.height, rng() % size.width) = 255;
    const target_tracker::BitPlane plane = planeOf(mask);
    cv::Mat labels;
    cv::connectedComponents(mask, labels, 8);
    Outlines whole;
    cv::findContours(mask.clone(), whole, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    const target_tracker::RowSummary summary = target_tracker::rowSummary(plane);
    for (const int maxParts : {1, 2, 3, 7, 15, 40}) {
      const std::vector<cv::Rect> parts = target_tracker::TEST_separateParts(plane, maxParts);
      ASSERT_LE(static_cast<int>(parts.size()), 2 * maxParts + 2);
      split += parts.size() > 1;
      cv::Mat part(size, CV_32SC1, cv::Scalar(-1));
      for (size_t i = 0; i < parts.size(); ++i) {
        ASSERT_EQ(cv::countNonZero(part(parts[i]) >= 0), 0) << "parts overlap";
        part(parts[i]).setTo(static_cast<int>(i));
      }
      // Every set pixel in a part, and all pixels of a blob in the same one.
      std::vector<int> partOfBlob(size.area() + 1, -1);
      for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
          if (mask.at<uint8_t>(y, x) == 0) continue;
          const int p = part.at<int>(y, x), blob = labels.at<int>(y, x);
          ASSERT_GE(p, 0) << "a set pixel outside every part";
          if (partOfBlob[blob] < 0) partOfBlob[blob] = p;
          ASSERT_EQ(partOfBlob[blob], p) << "a blob in two parts";
        }
      ASSERT_EQ(target_tracker::TEST_outlinesOfParts(plane, parts), whole)
          << "trial " << trial << ", " << parts.size() << " parts";
      // In steps, band by band on several threads: the same parts, the same outlines.
      ASSERT_EQ(target_tracker::separateParts(plane, maxParts, summary), parts);
      const target_tracker::PartsPlan plan =
          target_tracker::TEST_planParts(plane, maxParts, summary);
      std::vector<cv::Rect> banded;
      for (int b = 0; b < static_cast<int>(plan.bands.size()); ++b) {
        const std::vector<cv::Rect> ofBand =
            target_tracker::TEST_partsOfBand(plane, plan, summary, b);
        banded.insert(banded.end(), ofBand.begin(), ofBand.end());
      }
      ASSERT_EQ(banded, parts);
      ASSERT_EQ(target_tracker::TEST_outlinesOfMask(plane, summary, maxParts), whole)
          << "trial " << trial << ", in one pass";
    }
  }
  EXPECT_GT(split, 500) << "too few masks were cut at all";
}

}  // namespace
