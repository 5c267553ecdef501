// Second half of the motion stage: from the cleaned motion mask to an accepted or rejected target.
// Internal to the tracker library.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_CANDIDATE_VALIDATION_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_CANDIDATE_VALIDATION_H_

#include <vector>

#include "tracker/internal/bit_plane.h"
#include "tracker/target_tracker.h"

namespace target_tracker {

// Reads `mask` (tracker.motionMask, one bit per pixel), tracker.status and tracker.lastRect;
// takes the first blob whose outline has 300..2000 points as the candidate and either accepts
// it (STATUS_DETECTED set, STATUS_MATCHED cleared, targetRect, lastRect, templ and templSize
// written) or rejects it (STATUS_DETECTED cleared, targetRect zero-size at lastRect's corner).
// Every set pixel of `mask` lies inside one of `moving`'s rectangles, and no blob spans two of
// them (BitPlane::separateParts); only they are searched for outlines.
void validateCandidate(TargetTracker& tracker, const BitPlane& mask,
                       const std::vector<cv::Rect>& moving);

// cv::findContours(RETR_EXTERNAL, CHAIN_APPROX_NONE) of the whole of the unpacked `mask`, point
// for point and in its order, from the parts only, traced on OpenCV's threads. `parts` hold
// every set pixel of `mask`, and no 8-connected blob spans two of them.
std::vector<std::vector<cv::Point>> outlinesOfParts(const BitPlane& mask,
                                                    const std::vector<cv::Rect>& parts);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_CANDIDATE_VALIDATION_H_
