// The fused copy and gray conversion of setFrame.
#include "tracker/internal/gray_copy.h"

#include <algorithm>
#include <opencv2/core/utility.hpp>

#include "tracker/internal/gray_conversion.h"
#include "tracker/internal/stream_copy.h"

namespace target_tracker {

namespace {

constexpr int kBandPixels = 1 << 16;  // a band of the copy and its gray image fits in L2 cache

// Both copies are written past the caches; the band of the source they are read from stays in
// cache for the second copy and the conversion. `second` may be null.
void copyBands(const cv::Mat& image, cv::Mat& copy, cv::Mat* second, cv::Mat& gray) {
  CV_Assert(image.dims == 2 && image.type() == CV_8UC3);
  copy.create(image.size(), image.type());
  if (second) second->create(image.size(), image.type());
  gray.create(image.size(), CV_8UC1);
  const int rowsPerBand = std::max(1, kBandPixels / std::max(1, image.cols));
  const int bands = (image.rows + rowsPerBand - 1) / rowsPerBand;
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    for (int b = range.start; b < range.end; ++b) {
      const cv::Range rows(b * rowsPerBand, std::min(image.rows, (b + 1) * rowsPerBand));
      cv::Mat band = copy.rowRange(rows), grayBand = gray.rowRange(rows);
      const cv::Mat source = image.rowRange(rows);
      streamCopy(source, band);
      if (second) {
        cv::Mat secondBand = second->rowRange(rows);
        streamCopy(source, secondBand);
      }
      bgrToGray(source, grayBand);
    }
  });
}

}  // namespace

void copyWithGray(const cv::Mat& image, cv::Mat& copy, cv::Mat& gray) {
  copyBands(image, copy, nullptr, gray);
}

void copyTwiceWithGray(const cv::Mat& image, cv::Mat& copy, cv::Mat& second, cv::Mat& gray) {
  copyBands(image, copy, &second, gray);
}

}  // namespace target_tracker
