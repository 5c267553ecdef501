// Motion stage. Square dilation and erosion of a BitPlane, the cleaning of the motion mask.
//
// Thread safety: each call runs on OpenCV's threads and needs the plane to itself.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_BIT_MORPHOLOGY_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_BIT_MORPHOLOGY_H_

#include <opencv2/core.hpp>

#include "tracker/internal/bit_plane.h"

namespace target_tracker {

// Each pixel becomes the OR of the (2 * radius + 1)^2 square centred on it (radius 0..63), the
// square cut off at the image edge: pixels outside never count as set.
void dilate(BitPlane& plane, int radius);
// Each pixel becomes the AND of the same square, cut off at the edge: pixels outside never
// count as cleared.
void erode(BitPlane& plane, int radius);
// dilate(dilation) then erode(erosion) (radius 0 or less: none), right on the rows `kept`
// only: every pass skips the rows nothing later reads, so rows outside `kept` are left with
// partial results.
void closeRows(BitPlane& plane, int dilation, int erosion, const cv::Range& kept);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_BIT_MORPHOLOGY_H_
