// Motion stage. Outline tracing on a bit plane: the outer outlines of a mask's blobs, as OpenCV
// finds them.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_OUTLINE_TRACING_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_OUTLINE_TRACING_H_

#include <opencv2/core.hpp>
#include <vector>

#include "tracker/internal/bit_plane.h"

namespace target_tracker {

using Outlines = std::vector<std::vector<cv::Point>>;

// What cv::findContours(mask(area), outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE,
// area.tl()) gives for the plane's unpacked mask: the same outlines with the same points, in
// the same order (OpenCV's border following, with its marks and its scan, on one bit per
// pixel: the scan skips still words, and no bordered byte copy of the area is made). `area`
// must lie inside the plane.
Outlines traceOuterOutlines(const BitPlane& plane, const cv::Rect& area);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_OUTLINE_TRACING_H_
