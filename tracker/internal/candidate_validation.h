// Motion stage, its second half: from the outlines of the cleaned motion mask to an accepted or
// rejected target.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_CANDIDATE_VALIDATION_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_CANDIDATE_VALIDATION_H_

#include <vector>

#include "tracker/internal/outline_tracing.h"
#include "tracker/target_tracker.h"

namespace target_tracker {

// Reads `outlines` (cv::findContours' outer outlines of tracker.motionMask, in its order),
// tracker.status and tracker.lastRect; takes the first blob whose outline has 300..2000 points
// as the candidate and either accepts it (STATUS_DETECTED set, STATUS_MATCHED cleared,
// targetRect, lastRect, templ and templSize written) or rejects it (STATUS_DETECTED cleared,
// targetRect zero-size at lastRect's corner).
void validateCandidate(TargetTracker& tracker, Outlines outlines);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_CANDIDATE_VALIDATION_H_
