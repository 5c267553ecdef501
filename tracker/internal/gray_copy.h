// Frame history, for the motion stage. Copying a BGR frame and converting it to gray in one pass
// over memory: setFrame's copy and the cycle's.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_GRAY_COPY_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_GRAY_COPY_H_

#include <opencv2/core.hpp>

namespace target_tracker {

// Does what image.copyTo(copy) and then cv::cvtColor(copy, gray, cv::COLOR_BGR2GRAY) do, bit for
// bit, band of rows by band of rows, so that each band is converted while it is still in cache.
// `copy` keeps its storage when size and type already match and gets new storage otherwise, as
// with copyTo; `gray` likewise. Needs a 2-D 8UC3 `image` whose storage `copy` and `gray` do not
// share.
void copyWithGray(const cv::Mat& image, cv::Mat& copy, cv::Mat& gray);
// The same, and image.copyTo(second) as well, from the one read of each band of `image`.
// `second` must share storage with none of the others either.
void copyTwiceWithGray(const cv::Mat& image, cv::Mat& copy, cv::Mat& second, cv::Mat& gray);

// The two steps of those, for a pass that does more with each strip of rows while it is in
// cache: makeCopiesWithGray makes the outputs (`second` may be null), then copyStripWithGray
// fills their rows `rows`, for disjoint strips in any order or at once. copyStripRows(cols) is
// the height of a strip that stays in L2 cache.
void makeCopiesWithGray(const cv::Mat& image, cv::Mat& copy, cv::Mat* second, cv::Mat& gray);
void copyStripWithGray(const cv::Mat& image, cv::Mat& copy, cv::Mat* second, cv::Mat& gray,
                       const cv::Range& rows);
int copyStripRows(int cols);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_GRAY_COPY_H_
