// The density filter: per pixel, how many mask pixels above 10 its 5x5 window holds, with the
// window mirrored at the borders without repeating the edge pixel.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/tracker/synthetic_frames.h"
#include "tracker/target_tracker.h"

namespace {

// Runs computeDensity on small synthetic masks and compares the resulting density field byte for
// byte with an expected map. The expectation comes from rectangles painted by hand, from the loop
// in countedDensity, or from cv::filter2D for masks down to a single pixel. The hand-painted cases
// also check the loop itself, which is what lets the random mask rely on it. The last test calls
// the same tracker twice, to show that nothing of an earlier map survives.
const cv::Size kMaskSize(40, 30);

// Mirror index about the edge without repeating it: -1 reads 1, n reads n - 2.
int mirror(int i, int n) {
  // A single fold is enough once n is 3 or more: with n = 40, index -2 reads 2 and index 41 reads
  // 37. With n = 2, index -2 would land on 2, outside the mask.
  if (i < 0) return -i;
  if (i >= n) return 2 * (n - 1) - i;
  return i;
}

// Counting loop written from the definition, the reference for arbitrary masks.
cv::Mat countedDensity(const cv::Mat& mask) {
  cv::Mat out(mask.size(), CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < mask.rows; ++y)
    for (int x = 0; x < mask.cols; ++x) {
      int n = 0;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          n += mask.at<uint8_t>(mirror(y + dy, mask.rows), mirror(x + dx, mask.cols)) > 10;
      // A window has 25 cells and each adds 0 or 1, so the count fits a byte.
      out.at<uint8_t>(y, x) = static_cast<uint8_t>(n);
    }
  return out;
}

struct PixelCase {
  std::string name;
  std::vector<cv::Point> pixels;  // set to `value`, the rest of the mask 0
  uint8_t value;
  std::function<void(cv::Mat&)> expect;  // paints the expected map into a zero map
};

class DensityOfPixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(DensityOfPixels, GivesTheHandCountedMap) {
  const PixelCase& c = GetParam();
  cv::Mat mask(kMaskSize, CV_8UC1, cv::Scalar(0));
  // Points are column first: {1, 15} sets column 1 of row 15.
  for (const cv::Point& p : c.pixels) mask.at<uint8_t>(p) = c.value;
  // A plain Mat copy would share the pixels and compare equal even after a write, hence the clone.
  const cv::Mat before = mask.clone();

  TargetTracker t;
  t.computeDensity(mask);

  cv::Mat expected(kMaskSize, CV_8UC1, cv::Scalar(0));
  c.expect(expected);
  ASSERT_EQ(t.density.type(), CV_8UC1);
  EXPECT_TRUE(test_support::sameBytes(t.density, expected));
  // Ties the reference loop to the hand-drawn map, so a mistake in either one shows here.
  EXPECT_TRUE(test_support::sameBytes(t.density, countedDensity(mask)));
  EXPECT_TRUE(test_support::sameBytes(mask, before)) << "the caller's mask was written";
}

const PixelCase kPixelCases[] = {
    {"InteriorPixelGivesA5x5SquareOfOnes",
     {{20, 15}},
     255,
     [](cv::Mat& m) { m(cv::Rect(18, 13, 5, 5)).setTo(1); }},
    {"CornerPixelGivesA3x3BlockOfOnes",
     {{0, 0}},
     255,
     [](cv::Mat& m) { m(cv::Rect(0, 0, 3, 3)).setTo(1); }},
    {"BottomRightCornerPixelGivesA3x3BlockOfOnes",
     {{39, 29}},
     255,
     [](cv::Mat& m) { m(cv::Rect(37, 27, 3, 3)).setTo(1); }},
    {"SecondColumnPixelCountsTwiceInTheFirstTwoColumns",
     {{1, 15}},
     255,
     [](cv::Mat& m) {
       // The window of column 0 reads columns 2, 1, 0, 1, 2 and that of column 1 reads 1, 0, 1, 2,
       // 3, so both meet column 1 twice. Columns 2 and 3 meet it once.
       m(cv::Rect(0, 13, 2, 5)).setTo(2);
       m(cv::Rect(2, 13, 2, 5)).setTo(1);
     }},
    {"SecondRowPixelCountsTwiceInTheFirstTwoRows",
     {{20, 1}},
     255,
     [](cv::Mat& m) {
       m(cv::Rect(18, 0, 5, 2)).setTo(2);
       m(cv::Rect(18, 2, 5, 2)).setTo(1);
     }},
    {"ValueTenCountsAsUnchanged", {{20, 15}}, 10, [](cv::Mat&) {}},
    {"ValueElevenCountsAsChanged",
     {{20, 15}},
     11,
     [](cv::Mat& m) { m(cv::Rect(18, 13, 5, 5)).setTo(1); }},
    {"NeighboursAddUp",
     {{20, 15}, {21, 15}},
     255,
     [](cv::Mat& m) {
       m(cv::Rect(18, 13, 6, 5)).setTo(1);
       // The windows reach columns 18 to 22 and 19 to 23. The shared columns 19 to 22 are painted
       // second because setTo overwrites rather than adds.
       m(cv::Rect(19, 13, 4, 5)).setTo(2);
     }},
};

INSTANTIATE_TEST_SUITE_P(Pixels, DensityOfPixels, ::testing::ValuesIn(kPixelCases),
                         [](const auto& info) { return info.param.name; });

TEST(DensityFilter, UniformMasksGiveUniformCountsBordersIncluded) {
  struct Case {
    uint8_t value;
    // 25 is expected at the borders too, since mirrored cells count like real ones.
    uint8_t count;
  } const cases[] = {{0, 0}, {10, 0}, {11, 25}, {255, 25}};
  for (const Case& c : cases) {
    TargetTracker t;
    t.computeDensity(cv::Mat(kMaskSize, CV_8UC1, cv::Scalar(c.value)));
    EXPECT_TRUE(
        test_support::sameBytes(t.density, cv::Mat(kMaskSize, CV_8UC1, cv::Scalar(c.count))))
        << "mask value " << int(c.value);
  }
}

TEST(DensityFilter, RandomMaskMatchesTheCountingLoop) {
  cv::Mat mask(cv::Size(63, 47), CV_8UC1);
  cv::RNG rng(12345);
  // The upper bound is exclusive, so this draws 0 or 1, which the next step stretches to 0 or 255.
  rng.fill(mask, cv::RNG::UNIFORM, 0, 2);
  mask *= 255;
  mask.at<uint8_t>(0, 0) = 11;  // a value just above the cut near a corner
  TargetTracker t;
  t.computeDensity(mask);
  EXPECT_EQ(t.density.size(), mask.size());
  EXPECT_TRUE(test_support::sameBytes(t.density, countedDensity(mask)));
}

TEST(DensityFilter, MasksNarrowerThanTheWindowMirrorAsTheLibraryFilterDoes) {
  // Under 5 pixels the mirror folds more than once; the library's filter is the reference.
  const cv::Size sizes[] = {{1, 1}, {1, 7}, {2, 2}, {3, 5}, {4, 4}, {5, 5}, {6, 3}, {37, 2}};
  cv::RNG rng(7);
  for (const cv::Size& size : sizes) {
    cv::Mat mask(size, CV_8UC1);
    rng.fill(mask, cv::RNG::UNIFORM, 0, 2);
    mask *= 255;
    // With pixels of 0 or 1, the sum under a kernel of ones is the count itself.
    cv::Mat ones = mask / 255, expected;
    cv::filter2D(ones, expected, CV_8U, cv::Mat(5, 5, CV_8UC1, cv::Scalar(1)), cv::Point(-1, -1), 0,
                 cv::BORDER_REFLECT_101);
    TargetTracker t;
    t.computeDensity(mask);
    EXPECT_TRUE(test_support::sameBytes(t.density, expected)) << size;
  }
}

TEST(DensityFilter, ReplacesTheWholeMapOnEveryCall) {
  TargetTracker t;
  // Leaves 25 everywhere, so any value kept by the smaller all-zero call would stand out.
  t.computeDensity(cv::Mat(kMaskSize, CV_8UC1, cv::Scalar(255)));
  t.computeDensity(cv::Mat(cv::Size(8, 6), CV_8UC1, cv::Scalar(0)));
  EXPECT_TRUE(test_support::sameBytes(t.density, cv::Mat(cv::Size(8, 6), CV_8UC1, cv::Scalar(0))));
}

}  // namespace
