// The closing in bands against cv::dilate and cv::erode, and its summary of the rows against the
// plane's own, at every thread count.
#include "tracker/internal/closing_bands.h"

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

// The motion stage's dilation by 20 and erosion by 10 in one pass over bands of rows, each with
// its own copy of the rows around it: the same bytes as OpenCV on one thread and on several,
// and the same summary of the rows as the plane's own.
TEST(ClosingBands, DilateErodeUnpackInBandsEqualsOpenCvAtEveryThreadCount) {
  std::mt19937 rng(6);
  const cv::Mat dilation = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(41, 41));
  const cv::Mat erosion = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(21, 21));
  for (const int threads : {1, 2, 3, 7, -1}) {
    cv::setNumThreads(threads);
    for (const cv::Size size : {cv::Size(900, 129), cv::Size(65, 1500), cv::Size(1283, 721),
                                cv::Size(3000, 257), cv::Size(300, 2200)})
      for (const int percent : {-1, 0, 1, 4}) {
        cv::Mat mask = randomMask(size, std::max(0, percent), rng);
        if (percent == 4) mask.rowRange(0, size.height / 3).setTo(0);  // a still band
        // Lone pixels: each becomes a square whose every edge shows a row computed wrongly
        // near a band's cut, where denser masks fill everything anyway.
        if (percent < 0)
          for (int n = size.area() / 4000; n > 0; --n)
            mask.at<uint8_t>(rng() % size.height, rng() % size.width) = 255;
        cv::Mat dilated, expected;
        cv::dilate(mask, dilated, dilation, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
        cv::erode(dilated, expected, erosion, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                  cv::morphologyDefaultBorderValue());
        target_tracker::BitPlane plane = planeOf(mask);
        target_tracker::ClosingStorage storage;
        cv::Mat unpacked;
        // What the summary held before places the bands' edges: here, once, as if the lower
        // half of the rows had held pixels, so that the bands are of unequal heights.
        target_tracker::RowSummary summary;
        if (percent != 0) {
          summary.rowIsSet.assign(size.height, 0);
          std::fill(summary.rowIsSet.begin() + size.height / 2, summary.rowIsSet.end(), 1);
        }
        target_tracker::TEST_dilateErodeUnpack(plane, 20, 10, unpacked, storage, &summary);
        const std::string what = where(size, 20, percent) + " on " + std::to_string(threads);
        ASSERT_TRUE(test_support::sameBytes(unpacked, expected)) << what;
        ASSERT_TRUE(test_support::sameBytes(imageOf(plane), expected)) << "the plane, " << what;
        // The rows summed up band by band, groups cut by the bands' edges included, are those
        // of the result as a whole.
        const target_tracker::RowSummary whole = target_tracker::rowSummary(plane);
        ASSERT_EQ(summary.rowIsSet, whole.rowIsSet) << what;
        ASSERT_EQ(summary.groupWords, whole.groupWords) << what;
      }
  }
  cv::setNumThreads(-1);
}

}  // namespace
