// Second half of the motion stage: from the cleaned motion mask to an accepted or rejected target.
// Internal to the tracker library.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_CANDIDATE_VALIDATION_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_CANDIDATE_VALIDATION_H_

#include <vector>

#include "tracker/target_tracker.h"

namespace target_tracker {

// Reads tracker.motionMask, tracker.status and tracker.lastRect; takes the first blob whose
// outline has 300..2000 points as the candidate and either accepts it (STATUS_DETECTED set,
// STATUS_MATCHED cleared, targetRect, lastRect, templ and templSize written) or rejects it
// (STATUS_DETECTED cleared, targetRect zero-size at lastRect's corner). Every nonzero pixel of
// motionMask lies inside one of `moving`'s rectangles, which lie top to bottom, separated by rows
// without a nonzero pixel (BitPlane::separateParts); only they are searched for outlines, each
// on its own thread.
void validateCandidate(TargetTracker& tracker, const std::vector<cv::Rect>& moving);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_CANDIDATE_VALIDATION_H_
