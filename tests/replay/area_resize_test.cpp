// --resize's scaling against cv::resize with INTER_AREA, byte for byte: over a table of size
// pairs (the tool's own, ratios of every kind, the cases that are cv::resize's road), on noise,
// on flat and on edge-heavy pictures, from and into views of larger images, and from a frame that
// ends where readable memory does.
#include "tools/area_resize.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <ostream>

#include "tests/support/image_equality.h"
#include "tests/support/test_images.h"

namespace {

struct ResizeCase {
  cv::Size from, to;
  bool fast;  // whether it takes the faster road on a processor with AVX2
};

std::ostream& operator<<(std::ostream& out, const ResizeCase& c) {
  return out << c.from.width << "x" << c.from.height << " to " << c.to.width << "x" << c.to.height;
}

// What each picture shows best: noise every product; 255 everywhere sums that round up to
// 255.0000x and saturate; one-pixel stripes the weights' place in each sum.
cv::Mat picture(cv::Size size, int kind) {
  cv::Mat image(size, CV_8UC3);
  if (kind == 0) {
    cv::RNG rng(static_cast<uint64_t>(size.area()) + 7);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  } else if (kind == 1) {
    image.setTo(cv::Scalar::all(255));
  } else {
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        image.at<cv::Vec3b>(y, x) = (x + y) % 2 ? cv::Vec3b(255, 0, 129) : cv::Vec3b(0, 255, 127);
      }
    }
  }
  return image;
}

cv::Mat expected(const cv::Mat& src, cv::Size to) {
  cv::Mat out;
  cv::resize(src, out, to, 0, 0, cv::INTER_AREA);
  return out;
}

bool processorHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

class AreaResizeTest : public testing::TestWithParam<ResizeCase> {};

TEST_P(AreaResizeTest, GivesCvResizesBytes) {
  const ResizeCase c = GetParam();
  const AreaResizer resizer(c.from, c.to);
  EXPECT_EQ(resizer.fast(), c.fast && processorHasAvx2());
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    const cv::Mat src = picture(c.from, kind);
    cv::Mat out;
    resizer.resize(src, &out);
    EXPECT_TRUE(test_support::sameBytes(out, expected(src, c.to)));
  }
}

// A view into a larger image, as a caller's ROI: its own step and offset in the source; in the
// output the pixels around the view stay as they were.
TEST_P(AreaResizeTest, ReadsAndWritesViews) {
  const ResizeCase c = GetParam();
  const AreaResizer resizer(c.from, c.to);
  const cv::Mat big = picture(c.from + cv::Size(5, 3), 0);
  const cv::Mat src = big(cv::Rect(cv::Point(3, 2), c.from));
  cv::Mat canvas(c.to + cv::Size(4, 2), CV_8UC3, cv::Scalar(7, 8, 9));
  cv::Mat view = canvas(cv::Rect(cv::Point(1, 1), c.to));
  cv::Mat around = canvas.clone();
  expected(src, c.to).copyTo(around(cv::Rect(cv::Point(1, 1), c.to)));
  resizer.resize(src, &view);
  EXPECT_EQ(view.data, canvas.ptr(1, 1));  // written in place
  EXPECT_TRUE(test_support::sameBytes(canvas, around));
}

INSTANTIATE_TEST_SUITE_P(
    SizePairs, AreaResizeTest,
    testing::Values(
        // The replay tool's sizes.
        ResizeCase{{768, 576}, {640, 480}, true}, ResizeCase{{1920, 1080}, {640, 480}, true},
        ResizeCase{{3840, 2160}, {640, 480}, true},
        // Uneven ratios, one direction whole, odd sizes, one row or column.
        ResizeCase{{101, 77}, {37, 29}, true}, ResizeCase{{64, 48}, {32, 20}, true},
        ResizeCase{{63, 47}, {21, 46}, true}, ResizeCase{{1, 9}, {1, 4}, true},
        ResizeCase{{9, 1}, {4, 1}, true}, ResizeCase{{1000, 3}, {999, 2}, true},
        ResizeCase{{7, 5}, {1, 2}, true},
        // cv::resize's own road: whole ratios, equal size, upscaling (bilinear) in either
        // direction.
        ResizeCase{{64, 48}, {32, 24}, false}, ResizeCase{{3840, 2160}, {640, 360}, false},
        ResizeCase{{64, 48}, {64, 48}, false}, ResizeCase{{640, 480}, {768, 576}, false},
        ResizeCase{{64, 48}, {80, 24}, false}, ResizeCase{{64, 48}, {30, 50}, false}),
    [](const testing::TestParamInfo<ResizeCase>& info) {
      const ResizeCase& c = info.param;
      return std::to_string(c.from.width) + "x" + std::to_string(c.from.height) + "_to_" +
             std::to_string(c.to.width) + "x" + std::to_string(c.to.height);
    });

// Other types and sizes than the resizer's are cv::resize's, with the same result.
TEST(AreaResize, OtherInputsGoToCvResize) {
  const AreaResizer resizer({768, 576}, {640, 480});
  for (const cv::Mat& src :
       {cv::Mat(picture({768, 576}, 0)).reshape(1), cv::Mat(picture({800, 600}, 0))}) {
    cv::Mat out;
    resizer.resize(src, &out);
    EXPECT_TRUE(test_support::sameBytes(out, expected(src, {640, 480})));
  }
}

// Each source pixel is read as 4 bytes but for the row's last ones: a frame that ends where
// readable memory ends (a page that may not be read) is scaled without a read past it.
TEST(AreaResize, ReadsNothingPastTheFramesLastPixel) {
  if (!processorHasAvx2()) GTEST_SKIP() << "no AVX2: cv::resize's road only";
  for (const cv::Size size : {cv::Size(9, 1), cv::Size(101, 77), cv::Size(768, 576)}) {
    SCOPED_TRACE(size.width);
    const test_support::FrameBeforeUnreadablePage guarded(size);
    ASSERT_TRUE(guarded.ok());
    const cv::Mat frame = guarded.frame();
    picture(size, 0).copyTo(frame);
    const cv::Size to(size.width * 2 / 3, (size.height + 1) * 2 / 3);
    const AreaResizer resizer(size, to);
    ASSERT_TRUE(resizer.fast());
    cv::Mat out;
    resizer.resize(frame, &out);
    EXPECT_TRUE(test_support::sameBytes(out, expected(frame, to)));
  }
}

// The same frame as its own output, as cv::resize allows.
TEST(AreaResize, ScalesAFrameIntoItself) {
  const AreaResizer resizer({101, 77}, {37, 29});
  cv::Mat frame = picture({101, 77}, 0);
  const cv::Mat want = expected(frame, {37, 29});
  resizer.resize(frame, &frame);
  EXPECT_TRUE(test_support::sameBytes(frame, want));
}

}  // namespace
