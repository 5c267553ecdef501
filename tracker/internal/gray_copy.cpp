// The fused copy and gray conversion of setFrame.
#include "tracker/internal/gray_copy.h"

#include <algorithm>
#include <opencv2/core/utility.hpp>

#include "tracker/internal/gray_conversion.h"
#include "tracker/internal/stream_copy.h"

namespace target_tracker {

namespace {

constexpr int kBandPixels = 1 << 16;  // a band of the copy and its gray image fits in L2 cache

}  // namespace

void copyWithGray(const cv::Mat& image, cv::Mat& copy, cv::Mat& gray) {
  CV_Assert(image.dims == 2 && image.type() == CV_8UC3);
  copy.create(image.size(), image.type());
  gray.create(image.size(), CV_8UC1);
  const int rowsPerBand = std::max(1, kBandPixels / std::max(1, image.cols));
  const int bands = (image.rows + rowsPerBand - 1) / rowsPerBand;
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    for (int b = range.start; b < range.end; ++b) {
      const cv::Range rows(b * rowsPerBand, std::min(image.rows, (b + 1) * rowsPerBand));
      cv::Mat band = copy.rowRange(rows), grayBand = gray.rowRange(rows);
      const cv::Mat source = image.rowRange(rows);
      // The copy is written past the caches; the band of the source it was read from is still
      // in cache for the conversion.
      streamCopy(source, band);
      bgrToGray(source, grayBand);
    }
  });
}

}  // namespace target_tracker
