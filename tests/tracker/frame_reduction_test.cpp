// The template stage's reduction of the frame against cv::resize(INTER_LINEAR), byte for byte:
// every source width up to 340 and every height up to 260 (so every tail of the vector loops and
// every edge rule), the frame sizes the tracker meets, bright images (weights summing past
// 2048), a source that is part of a larger image, and one object going from size to size; each
// with the AVX2 loops on and off.
#include "tracker/internal/frame_reduction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "tests/support/avx2_switch.h"
#include "tests/support/image_equality.h"
#include "tracker/internal/avx2.h"

namespace {

using target_tracker::FrameReduction;

cv::Mat noise(cv::Size size, int low, uint64_t seed) {
  cv::Mat image(size, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, low, 256);
  return image;
}

// Compares one reduction and says which, so a failure names its sizes.
void expectSameAsResize(FrameReduction& reduction, const cv::Mat& src, cv::Size to) {
  cv::Mat expected, got;
  cv::resize(src, expected, to, 0, 0, cv::INTER_LINEAR);
  reduction.reduce(src, got, to);
  EXPECT_TRUE(test_support::sameBytes(got, expected))
      << src.cols << "x" << src.rows << " to " << to.width << "x" << to.height;
}

// Reduced as 768 to 320 is, by 1.5, enlarged by 1.3, and to a single column or row.
std::vector<int> sizesFrom(int n) {
  return {std::max(1, n * 320 / 768), std::max(1, n * 2 / 3), n * 13 / 10 + 1, 1};
}

TEST(FrameReductionTest, EveryWidthUpTo340) {
  test_support::withAvx2OnAndOff([&] {
    FrameReduction reduction;
    for (int width = 1; width <= 340; ++width) {
      const cv::Mat src = noise(cv::Size(width, 6), 0, width);
      for (const int to : sizesFrom(width)) expectSameAsResize(reduction, src, cv::Size(to, 3));
    }
  });
}

TEST(FrameReductionTest, EveryHeightUpTo260) {
  test_support::withAvx2OnAndOff([&] {
    FrameReduction reduction;
    for (int height = 1; height <= 260; ++height) {
      const cv::Mat src = noise(cv::Size(77, height), 0, height);
      for (const int to : sizesFrom(height)) expectSameAsResize(reduction, src, cv::Size(32, to));
    }
  });
}

// Weights can sum to 2049 and the sums run close to the 16 bits OpenCV packs them into.
TEST(FrameReductionTest, BrightImages) {
  test_support::withAvx2OnAndOff([&] {
    FrameReduction reduction;
    for (int width = 300; width <= 340; ++width) {
      expectSameAsResize(reduction, noise(cv::Size(width, 200), 250, width), cv::Size(125, 83));
      expectSameAsResize(reduction, cv::Mat(cv::Size(width, 200), CV_8UC3, cv::Scalar::all(255)),
                         cv::Size(125, 83));
    }
  });
}

TEST(FrameReductionTest, FrameSizesToTheSearchsSize) {
  test_support::withAvx2OnAndOff([&] {
    const cv::Size little(320, 240);
    const cv::Size frames[] = {{768, 576},   {640, 480},   {320, 240}, {321, 241},
                               {352, 288},   {400, 300},   {800, 600}, {1280, 720},
                               {1920, 1080}, {3840, 2160}, {160, 120}, {1000, 100}};
    FrameReduction reduction;
    for (const cv::Size& size : frames) {
      expectSameAsResize(reduction, noise(size, 0, size.area()), little);
      expectSameAsResize(reduction, noise(size, 240, size.area()), little);
    }
  });
}

TEST(FrameReductionTest, PartOfALargerImage) {
  test_support::withAvx2OnAndOff([&] {
    const cv::Mat whole = noise(cv::Size(900, 700), 0, 7);
    FrameReduction reduction;
    expectSameAsResize(reduction, whole(cv::Rect(5, 3, 768, 576)), cv::Size(320, 240));
    expectSameAsResize(reduction, whole(cv::Rect(131, 123, 768, 576)), cv::Size(320, 240));
  });
}

// The reduction is the object's own code where it should be, else the tests above prove
// nothing of it; without AVX2 it is cv::resize.
TEST(FrameReductionTest, OwnCodeForTheSampleVideosSize) {
  if (!target_tracker::hasAvx2()) GTEST_SKIP() << "no AVX2: cv::resize does the work";
  EXPECT_TRUE(FrameReduction::TEST_ownCode(cv::Size(768, 576), cv::Size(320, 240)));
  EXPECT_FALSE(FrameReduction::TEST_ownCode(cv::Size(640, 480), cv::Size(320, 240)));
  EXPECT_FALSE(FrameReduction::TEST_ownCode(cv::Size(320, 240), cv::Size(320, 240)));
  // With the AVX2 loops off, as on a processor without them, the work goes to cv::resize.
  const test_support::Avx2Restorer restorer;
  target_tracker::TEST_setAvx2(false);
  EXPECT_FALSE(FrameReduction::TEST_ownCode(cv::Size(768, 576), cv::Size(320, 240)));
}

TEST(FrameReductionTest, OtherTypesGoToResize) {
  test_support::withAvx2OnAndOff([&] {
    FrameReduction reduction;
    cv::Mat gray(100, 90, CV_8UC1), expected, got;
    cv::randu(gray, 0, 256);
    cv::resize(gray, expected, cv::Size(37, 41), 0, 0, cv::INTER_LINEAR);
    reduction.reduce(gray, got, cv::Size(37, 41));
    EXPECT_TRUE(test_support::sameBytes(got, expected));
  });
}

}  // namespace
