// The count of changed pixels against the OpenCV calls it replaces (absdiff, threshold, the
// 5x5 filter2D with the mirrored border, threshold), on pairs of gray images of every small
// size and of every width up to 140, still, sparse and dense, counted in strips in any order;
// each with the AVX2 loops on and off.
#include "tracker/internal/change_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "tests/fast_motion/bit_plane_masks.h"
#include "tests/support/avx2_switch.h"
#include "tests/support/image_equality.h"

namespace {

constexpr uint8_t kChangeLimit = 30, kDensityLimit = 10;

struct Pair {
  cv::Mat gray, prevGray;
};

// A previous image of noise, and the current one differing from it by 30 or 31 (just still,
// just changed) or by much more in about `percent` of the pixels, in clumps of a few pixels
// across, so that chunks of a row are still, touched at an edge or full.
Pair randomPair(const cv::Size& size, int percent, std::mt19937& rng) {
  Pair pair;
  pair.prevGray.create(size, CV_8UC1);
  cv::randu(pair.prevGray, 0, 256);
  pair.gray = pair.prevGray.clone();
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      if (static_cast<int>(rng() % 1000) >= 10 * percent) continue;
      const int across = 1 + static_cast<int>(rng() % 6);
      const int step = static_cast<int>(rng() % 3) == 0 ? 30 : 31 + static_cast<int>(rng() % 200);
      for (int dy = 0; dy < across && y + dy < size.height; ++dy)
        for (int dx = 0; dx < across && x + dx < size.width; ++dx) {
          const uint8_t before = pair.prevGray.at<uint8_t>(y + dy, x + dx);
          pair.gray.at<uint8_t>(y + dy, x + dx) =
              static_cast<uint8_t>(before >= 128 ? std::max(0, before - step) : before + step);
        }
    }
  return pair;
}

// The density map and the moving pixels as the plain calls give them.
void plainCount(const Pair& pair, cv::Mat& density, cv::Mat& moving) {
  cv::Mat changed, ones;
  cv::absdiff(pair.gray, pair.prevGray, changed);
  cv::threshold(changed, changed, kChangeLimit, 255, cv::THRESH_BINARY);
  cv::threshold(changed, ones, 10, 1, cv::THRESH_BINARY);
  const cv::Mat kernel(5, 5, CV_8UC1, cv::Scalar(1));
  cv::filter2D(ones, density, CV_8U, kernel, cv::Point(-1, -1), 0, cv::BORDER_DEFAULT);
  cv::threshold(density, moving, kDensityLimit, 255, cv::THRESH_BINARY);
}

// The image's rows, read through a function as the pass reads the rows it converts.
target_tracker::GrayRowSource rowsOf(const cv::Mat& image) {
  target_tracker::GrayRowSource source;
  source.row = [&image](int y) { return image.ptr<uint8_t>(y); };
  return source;
}

// The image's rows, read from the image.
target_tracker::GrayRowSource imageRowsOf(const cv::Mat& image) {
  target_tracker::GrayRowSource source;
  source.image = &image;
  return source;
}

std::string where(const cv::Size& size, int percent) {
  return bit_plane_masks::where(size, 2, percent);
}

// Counted in three strips, the last first, over a density map and a plane holding other values,
// against the plain calls: the density map byte for byte, the plane word for word (its padding
// bits too).
void expectPlainCount(const Pair& pair, int percent) {
  const cv::Size size = pair.gray.size();
  cv::Mat expectedDensity, expectedMoving;
  plainCount(pair, expectedDensity, expectedMoving);
  cv::Mat density(size, CV_8UC1, cv::Scalar(77));
  target_tracker::BitPlane moving;
  moving.create(size.height, size.width);
  // Every word set beforehand, padding bits too: a row the count passes over as still must
  // still be cleared.
  for (int y = 0; y < size.height; ++y)
    std::fill(moving.row(y), moving.row(y) + moving.wordsPerRow(), ~uint64_t{0});
  const int cut1 = size.height / 3, cut2 = 2 * size.height / 3;
  for (const cv::Range& strip :
       {cv::Range(cut2, size.height), cv::Range(0, cut1), cv::Range(cut1, cut2)})
    target_tracker::countChangesInStrip(imageRowsOf(pair.gray), rowsOf(pair.prevGray), kChangeLimit,
                                        kDensityLimit, density, moving, strip);
  ASSERT_TRUE(test_support::sameBytes(density, expectedDensity)) << where(size, percent);
  const target_tracker::BitPlane expected = bit_plane_masks::planeOf(expectedMoving);
  for (int y = 0; y < size.height; ++y)
    ASSERT_TRUE(std::equal(moving.row(y), moving.row(y) + moving.wordsPerRow(), expected.row(y)))
        << where(size, percent) << " row " << y;
}

TEST(CountChangesInStrip, GivesThePlainCountOnEverySmallSize) {
  test_support::withAvx2OnAndOff([&] {
    std::mt19937 rng(11);
    for (int h = 1; h <= 40; ++h)
      for (int w = 1; w <= 40; ++w) {
        const int percent = static_cast<int>(rng() % 40);
        expectPlainCount(randomPair(cv::Size(w, h), percent, rng), percent);
        if (HasFatalFailure()) return;
      }
  });
}

// Every tail of the 32-pixel chunks, on a few heights, from still to dense.
TEST(CountChangesInStrip, GivesThePlainCountOnEveryWidthUpTo140) {
  test_support::withAvx2OnAndOff([&] {
    std::mt19937 rng(12);
    for (const int h : {1, 2, 3, 5, 6, 23})
      for (int w = 41; w <= 140; ++w)
        for (const int percent : {0, 1, 5, 60}) {
          expectPlainCount(randomPair(cv::Size(w, h), percent, rng), percent);
          if (HasFatalFailure()) return;
        }
  });
}

// A frame's size with a moving patch or two, as the motion stage meets it.
TEST(CountChangesInStrip, GivesThePlainCountOnFrameSizes) {
  test_support::withAvx2OnAndOff([&] {
    std::mt19937 rng(13);
    for (const cv::Size size : {cv::Size(768, 576), cv::Size(641, 97), cv::Size(1920, 40)})
      for (const int percent : {0, 1, 3}) {
        expectPlainCount(randomPair(size, percent, rng), percent);
        if (HasFatalFailure()) return;
      }
  });
}

// A strip writes its own rows only: the rows of the others keep what they held, and no row is
// written past its end.
TEST(CountChangesInStrip, LeavesTheRowsOutsideTheStripAlone) {
  test_support::withAvx2OnAndOff([&] {
    std::mt19937 rng(14);
    for (const int w : {5, 31, 32, 33, 64, 95, 100}) {
      const Pair pair = randomPair(cv::Size(w, 12), 50, rng);
      cv::Mat density(12, w, CV_8UC1, cv::Scalar(77));
      target_tracker::BitPlane moving;
      moving.create(12, w);
      for (int y = 0; y < 12; ++y)
        std::fill(moving.row(y), moving.row(y) + moving.wordsPerRow(), 7);
      target_tracker::countChangesInStrip(rowsOf(pair.gray), rowsOf(pair.prevGray), kChangeLimit,
                                          kDensityLimit, density, moving, cv::Range(4, 8));
      for (const int y : {0, 1, 2, 3, 8, 9, 10, 11}) {
        EXPECT_EQ(cv::countNonZero(density.row(y) != 77), 0) << "width " << w << " row " << y;
        EXPECT_TRUE(std::all_of(moving.row(y), moving.row(y) + moving.wordsPerRow(),
                                [](uint64_t word) { return word == 7; }))
            << "width " << w << " row " << y;
      }
    }
  });
}

}  // namespace
