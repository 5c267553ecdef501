// The fused copy and gray conversion against copyTo and cv::cvtColor: the same bytes, and storage
// reused or replaced as copyTo does, for whole images and regions, on one thread and on all.
#include "tracker/internal/gray_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "tests/fast_motion/copy_cases.h"
#include "tests/support/image_equality.h"

namespace {

using copy_cases::kSizes;
using copy_cases::randomImage;
using copy_cases::sizeName;

// Runs the fused functions beside plain OpenCV on random three-channel images and compares the
// bytes. The first test repeats each size on one thread and on the default number, reading two
// regions of a larger image and a clone of all of it. The second prepares destinations that fit or
// do not fit and looks at whether their data pointers survive the call.
TEST(CopyWithGray, EqualsCopyToThenCvtColorForWholeImagesAndRegions) {
  for (const int threads : {1, -1}) {
    cv::setNumThreads(threads);
    for (const cv::Size& size : kSizes) {
      const cv::Mat whole = randomImage(size + cv::Size(7, 3), CV_8UC3, size.area());
      // The larger image has 7 columns and 3 rows to spare, so the region at (5, 2) still fits
      // inside it. The regions keep the larger image's row stride, while the clone is continuous.
      for (const cv::Mat& image : {whole(cv::Rect(cv::Point(0, 0), size)),
                                   whole(cv::Rect(cv::Point(5, 2), size)), whole.clone()}) {
        cv::Mat copy, gray, expectedGray, first, second, twiceGray;
        target_tracker::copyWithGray(image, copy, gray);
        cv::cvtColor(image, expectedGray, cv::COLOR_BGR2GRAY);
        ASSERT_TRUE(test_support::sameBytes(copy, image)) << sizeName(image.size());
        ASSERT_TRUE(test_support::sameBytes(gray, expectedGray)) << sizeName(image.size());
        ASSERT_TRUE(copy.isContinuous() && gray.isContinuous());
        target_tracker::copyTwiceWithGray(image, first, second, twiceGray);
        ASSERT_TRUE(test_support::sameBytes(first, image)) << sizeName(image.size());
        ASSERT_TRUE(test_support::sameBytes(second, image)) << sizeName(image.size());
        ASSERT_TRUE(test_support::sameBytes(twiceGray, expectedGray)) << sizeName(image.size());
      }
    }
  }
  // A negative count returns OpenCV to its default; the setting is global and would otherwise
  // carry over into later tests.
  cv::setNumThreads(-1);
}

TEST(CopyWithGray, ReusesStorageOfTheSameSizeAndTypeOnlyAsCopyToDoes) {
  // The size is width first while the Mat constructors below take rows first, so {40, 30} matches
  // Mat(30, 40, ...).
  const cv::Mat image = randomImage({40, 30}, CV_8UC3, 1);
  struct Case {
    std::string name;
    cv::Mat copy, gray;
    // Whether each data pointer must be unchanged after the call. The two are judged apart: one
    // image may be kept while the other is replaced.
    bool copyKept, grayKept;
  } cases[] = {
      {"both fit", cv::Mat(30, 40, CV_8UC3), cv::Mat(30, 40, CV_8UC1), true, true},
      {"copy too small", cv::Mat(30, 39, CV_8UC3), cv::Mat(30, 40, CV_8UC1), false, true},
      {"copy of another type", cv::Mat(30, 40, CV_8UC4), cv::Mat(30, 40, CV_8UC1), false, true},
      {"gray too large", cv::Mat(30, 40, CV_8UC3), cv::Mat(31, 40, CV_8UC1), true, false},
      {"empty", cv::Mat(), cv::Mat(), false, false},
  };
  for (Case& c : cases) {
    // Headers on the old storage keep it from being freed and its address handed out again.
    const cv::Mat oldCopy = c.copy, oldGray = c.gray;
    const uint8_t* copyData = c.copy.data;
    const uint8_t* grayData = c.gray.data;
    target_tracker::copyWithGray(image, c.copy, c.gray);
    // In the empty case the old pointer is null, so expecting a change means expecting an
    // allocation.
    EXPECT_EQ(c.copy.data == copyData, c.copyKept) << c.name;
    EXPECT_EQ(c.gray.data == grayData, c.grayKept) << c.name;
    EXPECT_TRUE(test_support::sameBytes(c.copy, image)) << c.name;
  }
}

}  // namespace
