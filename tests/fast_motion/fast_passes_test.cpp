// The fast passes of the motion stage against the OpenCV calls they replace: the bit-plane
// square morphology against cv::dilate / cv::erode with the default constant border, and the
// 5x5 count against cv::filter2D with the mirrored border, on random masks of every small size;
// the gray conversion against cv::cvtColor on every colour and every short row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "tests/support/image_equality.h"
#include "tracker/internal/bit_plane.h"
#include "tracker/internal/box_count.h"
#include "tracker/internal/candidate_validation.h"
#include "tracker/internal/gray_conversion.h"

namespace {

// 0/255 with about `percent` of the pixels set, in clumps so that runs cross word boundaries.
cv::Mat randomMask(const cv::Size& size, int percent, std::mt19937& rng) {
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x)
      if (static_cast<int>(rng() % 100) < percent) mask.at<uint8_t>(y, x) = 255;
  return mask;
}

target_tracker::BitPlane planeOf(const cv::Mat& mask) {
  target_tracker::BitPlane plane;
  plane.create(mask.rows, mask.cols);
  for (int y = 0; y < mask.rows; ++y) plane.packRowAbove(y, mask.ptr<uint8_t>(y), 10);
  return plane;
}

cv::Mat imageOf(const target_tracker::BitPlane& plane) {
  cv::Mat image;
  plane.unpackTo(image);
  return image;
}

std::string where(const cv::Size& size, int radius, int percent) {
  return std::to_string(size.width) + "x" + std::to_string(size.height) + " radius " +
         std::to_string(radius) + " fill " + std::to_string(percent) + "%";
}

TEST(BitPlane, PackThenUnpackKeepsTheMaskAndThresholdsStrictly) {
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
}

TEST(BitPlane, SquareDilationAndErosionEqualOpenCvOnEverySmallSize) {
  std::mt19937 rng(2);
  for (int h = 1; h <= 70; h += (h < 12 ? 1 : 7))
    for (int w = 1; w <= 200; w += (w < 12 ? 1 : 13))
      for (const int radius : {1, 2, 10, 20, 31}) {
        const int percent = static_cast<int>(rng() % 12);
        const cv::Size size(w, h);
        const cv::Mat mask = randomMask(size, percent, rng);
        const cv::Mat square =
            cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * radius + 1, 2 * radius + 1));
        cv::Mat dilated, eroded;
        cv::dilate(mask, dilated, square, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
        cv::erode(dilated, eroded, square, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                  cv::morphologyDefaultBorderValue());

        target_tracker::BitPlane plane = planeOf(mask);
        plane.dilate(radius);
        ASSERT_TRUE(test_support::sameBytes(imageOf(plane), dilated))
            << "dilate " << where(size, radius, percent);
        plane.erode(radius);
        ASSERT_TRUE(test_support::sameBytes(imageOf(plane), eroded))
            << "erode " << where(size, radius, percent);
      }
}

// The motion stage's dilation by 20 and erosion by 10 in one pass over bands of rows, each with
// its own copy of the rows around it: the same bytes as OpenCV on one thread and on several,
// and the same summary of the rows as the plane's own.
TEST(BitPlane, DilateErodeUnpackInBandsEqualsOpenCvAtEveryThreadCount) {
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
        target_tracker::BitPlane plane = planeOf(mask), spare;
        cv::Mat unpacked;
        // What the summary held before places the bands' edges: here, once, as if the lower
        // half of the rows had held pixels, so that the bands are of unequal heights.
        target_tracker::BitPlane::RowSummary summary;
        if (percent != 0) {
          summary.rowIsSet.assign(size.height, 0);
          std::fill(summary.rowIsSet.begin() + size.height / 2, summary.rowIsSet.end(), 1);
        }
        plane.dilateErodeUnpack(20, 10, unpacked, spare, &summary);
        const std::string what = where(size, 20, percent) + " on " + std::to_string(threads);
        ASSERT_TRUE(test_support::sameBytes(unpacked, expected)) << what;
        ASSERT_TRUE(test_support::sameBytes(imageOf(plane), expected)) << "the plane, " << what;
        // The rows summed up band by band, groups cut by the bands' edges included, are those
        // of the result as a whole.
        const target_tracker::BitPlane::RowSummary whole = plane.rowSummary();
        ASSERT_EQ(summary.rowIsSet, whole.rowIsSet) << what;
        ASSERT_EQ(summary.groupWords, whole.groupWords) << what;
      }
  }
  cv::setNumThreads(-1);
}

TEST(BitPlane, BoundingBoxHoldsEverySetPixel) {
  std::mt19937 rng(3);
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(70, 9), cv::Size(129, 40)})
    for (const int percent : {0, 1, 3, 50}) {
      const cv::Mat mask = randomMask(size, percent, rng);
      EXPECT_EQ(planeOf(mask).boundingBox(), cv::boundingRect(mask)) << where(size, 0, percent);
    }
}

// The motion stage traces the outlines part by part on several threads: the parts must hold
// every set pixel with no blob in two of them, and the outlines traced part by part must be
// OpenCV's outlines of the whole mask, point for point and in order.
TEST(BitPlane, SeparatePartsTracedApartGiveTheWholeMasksOutlines) {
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
    const target_tracker::BitPlane::RowSummary summary = plane.rowSummary();
    for (const int maxParts : {1, 2, 3, 7, 15, 40}) {
      const std::vector<cv::Rect> parts = plane.separateParts(maxParts);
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
      ASSERT_EQ(target_tracker::outlinesOfParts(plane, parts), whole)
          << "trial " << trial << ", " << parts.size() << " parts";
      // In steps, band by band on several threads: the same parts, the same outlines.
      ASSERT_EQ(plane.separateParts(maxParts, summary), parts);
      const target_tracker::BitPlane::PartsPlan plan = plane.planParts(maxParts, summary);
      std::vector<cv::Rect> banded;
      for (int b = 0; b < static_cast<int>(plan.bands.size()); ++b) {
        const std::vector<cv::Rect> ofBand = plane.partsOfBand(plan, summary, b);
        banded.insert(banded.end(), ofBand.begin(), ofBand.end());
      }
      ASSERT_EQ(banded, parts);
      ASSERT_EQ(target_tracker::outlinesOfMask(plane, summary, maxParts), whole)
          << "trial " << trial << ", in one pass";
    }
  }
  EXPECT_GT(split, 500) << "too few masks were cut at all";
}

TEST(CountOnes5x5, EqualsFilter2DWithTheMirroredBorderOnEverySmallSize) {
  std::mt19937 rng(4);
  const cv::Mat kernel(5, 5, CV_8UC1, cv::Scalar(1));
  for (int h = 1; h <= 40; ++h)
    for (int w = 1; w <= 40; ++w) {
      const cv::Size size(w, h);
      cv::Mat ones;
      cv::threshold(randomMask(size, static_cast<int>(rng() % 100), rng), ones, 10, 1,
                    cv::THRESH_BINARY);
      cv::Mat expected, counts(size, CV_8UC1);
      cv::filter2D(ones, expected, CV_8U, kernel, cv::Point(-1, -1), 0, cv::BORDER_DEFAULT);
      target_tracker::countOnes5x5(ones, counts, 0,
                                   h / 2);  // two row ranges, as the strips fill it
      target_tracker::countOnes5x5(ones, counts, h / 2, h);
      ASSERT_TRUE(test_support::sameBytes(counts, expected)) << where(size, 2, 0);
    }
}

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
