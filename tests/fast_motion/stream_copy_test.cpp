// The copy with stores past the caches against copyTo, at every alignment and row length.
#include "tracker/internal/stream_copy.h"

#include <gtest/gtest.h>

#include "tests/fast_motion/copy_cases.h"
#include "tests/support/image_equality.h"

namespace {

using copy_cases::kSizes;
using copy_cases::randomImage;
using copy_cases::sizeName;

TEST(StreamCopy, EqualsCopyToAtEveryAlignmentAndRowLength) {
  for (const int type : {CV_8UC1, CV_8UC3, CV_8UC4}) {
    for (const cv::Size& size : kSizes) {
      const cv::Mat src = randomImage(size, type, size.width + 7 * type);
      // Targets inside a larger image start at every offset from a 16-byte boundary.
      for (int offset = 0; offset < 17; ++offset) {
        cv::Mat canvas = randomImage(size + cv::Size(17, 2), type, offset);
        const cv::Mat before = canvas.clone();
        const cv::Rect where(offset, 1, size.width, size.height);
        cv::Mat dst = canvas(where);
        target_tracker::streamCopy(src, dst);
        cv::Mat expected = before.clone();
        src.copyTo(expected(where));
        ASSERT_TRUE(test_support::sameBytes(canvas, expected))
            << sizeName(size) << " at " << offset;
      }
      cv::Mat continuous(size, type);
      target_tracker::streamCopy(src, continuous);
      ASSERT_TRUE(test_support::sameBytes(continuous, src)) << sizeName(size);
    }
  }
}

}  // namespace
