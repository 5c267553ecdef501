// Motion stage. The changed pixels of two gray images counted in 5x5 windows, strip by strip:
// the difference and its threshold, the count (the density map) and the count's threshold
// packed one bit a pixel, in one pass over the rows. The changed pixels of the window's rows
// live in a ring of eight rows, in the first-level cache; only the density map and the bit
// plane are written out. Where no pixel of a window changed, the count is stored as 0 without
// being summed.
//
// Thread safety: strips with distinct `rows` may be counted on distinct threads at once.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_CHANGE_COUNT_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_CHANGE_COUNT_H_

#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>

#include "tracker/internal/bit_plane.h"

namespace target_tracker {

// Where the rows of a gray image of the density map's size are read: the image itself, or a
// function that gives row y (the pointer needs to stay valid only until the next row is asked
// for) when `image` is null.
struct GrayRowSource {
  const cv::Mat* image = nullptr;
  std::function<const uint8_t*(int y)> row;

  const uint8_t* operator()(int y) const { return image ? image->ptr<uint8_t>(y) : row(y); }
};

// For the rows `rows` of `density` (8UC1) and `moving` (of density's size): a pixel changed
// where |gray - prevGray| > changeLimit; density is the number of changed pixels in the 5x5
// window centred on each pixel, the window mirrored at the image's edges without repeating the
// edge pixel (cv::BORDER_REFLECT_101), and `moving` has a 1 where density > densityLimit, its
// padding bits 0. Reads rows rows.start - 2 .. rows.end + 1 of both images (cut at the edges)
// once each, in order.
void countChangesInStrip(const GrayRowSource& gray, const GrayRowSource& prevGray,
                         uint8_t changeLimit, uint8_t densityLimit, cv::Mat& density,
                         BitPlane& moving, const cv::Range& rows);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_CHANGE_COUNT_H_
