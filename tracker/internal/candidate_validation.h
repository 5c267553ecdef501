// Second half of the motion stage: from the cleaned motion mask to an accepted or rejected target.
// Internal to the tracker library.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_CANDIDATE_VALIDATION_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_CANDIDATE_VALIDATION_H_

#include <vector>

#include "tracker/internal/bit_plane.h"
#include "tracker/target_tracker.h"

namespace target_tracker {

using Outlines = std::vector<std::vector<cv::Point>>;

// Reads `outlines` (cv::findContours' outer outlines of tracker.motionMask, in its order),
// tracker.status and tracker.lastRect; takes the first blob whose outline has 300..2000 points
// as the candidate and either accepts it (STATUS_DETECTED set, STATUS_MATCHED cleared,
// targetRect, lastRect, templ and templSize written) or rejects it (STATUS_DETECTED cleared,
// targetRect zero-size at lastRect's corner).
void validateCandidate(TargetTracker& tracker, Outlines outlines);

// cv::findContours(RETR_EXTERNAL, CHAIN_APPROX_NONE) of the whole of the unpacked `mask`, point
// for point and in its order, from the parts only, traced one after the other. `parts` hold
// every set pixel of `mask`, and no 8-connected blob spans two of them.
Outlines outlinesOfParts(const BitPlane& mask, const std::vector<cv::Rect>& parts);

// The same outlines, the parts found with mask.separateParts(maxParts, summary) and traced on
// OpenCV's threads (summary: mask.rowSummary()).
Outlines outlinesOfMask(const BitPlane& mask, const BitPlane::RowSummary& summary, int maxParts);

// outlinesOfMask in steps, for a pass that does more: plan() once the mask and its summary are
// final cuts it into parts and gives their number, tracePart(k) traces part k, for each part in
// any order or at once, and outlines() then gives them all. The motion stage's way.
// Lifetime: keeps references to `mask` and `summary`, which must outlive it and stay unchanged
// from plan() until outlines().
class OutlineSearch {
 public:
  OutlineSearch(const BitPlane& mask, const BitPlane::RowSummary& summary, int maxParts);
  int plan();
  void tracePart(int k);
  Outlines outlines();

 private:
  const BitPlane& mask_;
  const BitPlane::RowSummary& summary_;
  const int maxParts_;
  std::vector<cv::Rect> parts_;  // largest first
  std::vector<Outlines> found_;  // each part's
};

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_CANDIDATE_VALIDATION_H_
