// The fused copy and gray conversion of setFrame.
#include "tracker/internal/gray_copy.h"

#include <algorithm>

#include "tracker/internal/gray_conversion.h"
#include "tracker/internal/stream_copy.h"
#include "tracker/internal/thread_bands.h"

namespace target_tracker {

namespace {

constexpr int kStripPixels = 1 << 16;  // a strip of the copy and its gray image fits in L2 cache

void copyBands(const cv::Mat& image, cv::Mat& copy, cv::Mat* second, cv::Mat& gray) {
  makeCopiesWithGray(image, copy, second, gray);
  // Each band goes to the thread that took it last time, which the motion stage's count gives
  // it to next: the gray rows written here, and those it wrote a cycle ago, are in its cache.
  forEachStripNearItsThread(
      image.rows, frameBands(image.rows), copyStripRows(image.cols),
      [&](const cv::Range& rows) { copyStripWithGray(image, copy, second, gray, rows); });
}

}  // namespace

int copyStripRows(int cols) {
  return std::max(1, kStripPixels / std::max(1, cols));
}

void makeCopiesWithGray(const cv::Mat& image, cv::Mat& copy, cv::Mat* second, cv::Mat& gray) {
  CV_Assert(image.dims == 2 && image.type() == CV_8UC3);
  copy.create(image.size(), image.type());
  if (second) second->create(image.size(), image.type());
  gray.create(image.size(), CV_8UC1);
}

// Both copies are written past the caches; the strip of the source they are read from stays in
// cache for the second copy and the conversion.
void copyStripWithGray(const cv::Mat& image, cv::Mat& copy, cv::Mat* second, cv::Mat& gray,
                       const cv::Range& rows) {
  cv::Mat copyStrip = copy.rowRange(rows), grayStrip = gray.rowRange(rows);
  const cv::Mat source = image.rowRange(rows);
  streamCopy(source, copyStrip);
  if (second) {
    cv::Mat secondStrip = second->rowRange(rows);
    streamCopy(source, secondStrip);
  }
  bgrToGray(source, grayStrip);
}

void copyWithGray(const cv::Mat& image, cv::Mat& copy, cv::Mat& gray) {
  copyBands(image, copy, nullptr, gray);
}

void copyTwiceWithGray(const cv::Mat& image, cv::Mat& copy, cv::Mat& second, cv::Mat& gray) {
  copyBands(image, copy, &second, gray);
}

}  // namespace target_tracker
