// Template stage. The stage with the frame's side of its search prepared by the caller, perhaps
// on another thread ahead of the cycle (TemplateFrame, template_frame.h).
//
// Thread safety: needs the tracker to itself; `prepared` is only read, and must not be prepared
// again while the stage runs.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_STAGE_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_STAGE_H_

#include "tracker/internal/template_frame.h"
#include "tracker/target_tracker.h"

namespace target_tracker {

// t.trackByTemplate(), with the frame's side of the search from `prepared` when it is given,
// complete, and was prepared from a frame of t.frame's size and type; otherwise the stage
// prepares it from t.frame itself, in the tracker's workspace. `prepared` must be of pixels equal
// to t.frame's: the fields then end the same either way.
void runTemplateStage(TargetTracker& t, const TemplateFrame* prepared);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_STAGE_H_
